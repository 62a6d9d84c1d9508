#!/bin/sh
# Instala a câmera virtual "Velko" nesta máquina (Linux): copia a biblioteca para
# <ProgramData>/Velko/camera/x64/libvelko-camera.so (ProgramData do ambiente, senão /opt) e grava a marca
# de registro <ProgramData>/Velko/camera/CLSID/{CCA5965A-2F43-4865-BC87-6FBD2DDF4BBF}/InprocServer32,
# que contém o caminho da biblioteca registrada (o equivalente da chave do registro no Windows).
#
# Uso: instalar-camera.sh [biblioteca]   (padrão: libvelko-camera.so ao lado do script, ou a do build)
#      instalar-camera.sh --remover
set -eu

CLSID='{CCA5965A-2F43-4865-BC87-6FBD2DDF4BBF}'
here=$(cd "$(dirname "$0")" && pwd)
root=${VELKO_INSTALL_ROOT:-${ProgramData:-/opt}}
destino="$root/Velko/camera/x64"
marca="$root/Velko/camera/CLSID/$CLSID/InprocServer32"

# Pede elevação quando a pasta de destino não pode ser escrita por este usuário. A raiz vai no
# ambiente explícito, porque pkexec e sudo não repassam ProgramData.
podeEscrever() {
  d=$1
  while [ ! -e "$d" ]; do d=$(dirname "$d"); done
  [ -w "$d" ]
}
if [ "$(id -u)" -ne 0 ] && ! podeEscrever "$root"; then
  if command -v pkexec >/dev/null 2>&1; then
    exec pkexec env VELKO_INSTALL_ROOT="$root" "$here/$(basename "$0")" "$@"
  elif command -v sudo >/dev/null 2>&1; then
    exec sudo VELKO_INSTALL_ROOT="$root" "$here/$(basename "$0")" "$@"
  fi
  echo "instalar-camera: sem permissão para escrever em $root" >&2
  exit 1
fi

if [ "${1:-}" = "--remover" ]; then
  rm -f "$marca" "$destino/libvelko-camera.so"
  rmdir -p "$(dirname "$marca")" "$destino" 2>/dev/null || true
  echo "Câmera Velko removida."
  exit 0
fi

origem=${1:-}
if [ -z "$origem" ]; then
  for candidata in "$here/libvelko-camera.so" "$here/x64/libvelko-camera.so" "$here/../build/camera/libvelko-camera.so"; do
    if [ -f "$candidata" ]; then
      origem=$candidata
      break
    fi
  done
fi
if [ -z "$origem" ] || [ ! -f "$origem" ]; then
  echo "instalar-camera: libvelko-camera.so não encontrada" >&2
  exit 1
fi

mkdir -p "$destino" "$(dirname "$marca")"
# Copia para um nome temporário e troca de uma vez: um programa que já carregou a versão anterior
# continua com o arquivo antigo intacto.
cp "$origem" "$destino/.libvelko-camera.so.novo"
chmod 0755 "$destino/.libvelko-camera.so.novo"
mv -f "$destino/.libvelko-camera.so.novo" "$destino/libvelko-camera.so"
printf '%s\n' "$destino/libvelko-camera.so" >"$marca.novo"
mv -f "$marca.novo" "$marca"
echo "Câmera Velko instalada em $destino/libvelko-camera.so"
