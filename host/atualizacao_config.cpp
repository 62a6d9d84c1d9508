// The update configuration this build was made with; the values come from the build's cache variables
// (see atualizacao.cmake).
#include "atualizacao.h"

namespace vp {

UpdateConfig builtInUpdateConfig() {
  return UpdateConfig{
      .manifestUrl = VP_UPDATE_SERVER "/v1/ultima.json",
      .publicKey = VP_UPDATE_PUBLIC_KEY,
      .downloadPage = VP_UPDATE_SERVER "/download",
      .platformKey = VP_UPDATE_PLATFORM,
      .currentVersion = VP_PRODUCT_VERSION,
      .caFile = "",
  };
}

} // namespace vp
