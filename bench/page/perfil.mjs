// VP_PERFIL=1 for the page benchmarks: a CPU profile of the page for a few seconds, its heaviest functions by
// their own time (a browser built-in named with the page function that called it).
export async function printProfile(cdp, ms = 5000) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.start');
  await new Promise((r) => setTimeout(r, ms));
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const dt = new Map(profile.nodes.map((n) => [n.id, 0]));
  profile.samples.forEach((id, i) => dt.set(id, dt.get(id) + (profile.timeDeltas[i] ?? 0)));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n);
  const name = (f) => `${f.functionName || '(anônima)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
  for (const n of profile.nodes) {
    const f = n.callFrame;
    const caller = !f.url && parent.get(n.id)?.callFrame.url ? ` ← ${name(parent.get(n.id).callFrame)}` : '';
    const key = name(f) + caller;
    self.set(key, (self.get(key) ?? 0) + dt.get(n.id));
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`perfil (tempo próprio, ${ms / 1000} s):`);
  for (const [k, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 15)) {
    console.log(`  ${((us / total) * 100).toFixed(1).padStart(5)} %  ${k}`);
  }
}
