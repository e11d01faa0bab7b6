// What the page tells the script: the base path and the RPC path.

function meta(name) {
  const el = document.querySelector(`meta[name="${name}"]`);
  return el ? el.getAttribute('content') : null;
}

// The base path without trailing slashes; empty when missing.
export const BASE_PATH = (meta('base-path') || '').replace(/\/+$/, '');
// The JSON-RPC endpoint; "/rpc" when missing.
export const RPC_PATH = meta('rpc-path') || '/rpc';
