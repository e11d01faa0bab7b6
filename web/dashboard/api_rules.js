// Reading an OpenRPC description for the API tab. Pure: no DOM.

// The static description file next to the RPC endpoint: the RPC path with a
// trailing "/rpc" removed, then "/openrpc.json".
export function openRpcFileUrl(rpcPath) {
  const path = String(rpcPath ?? '');
  return `${path.endsWith('/rpc') ? path.slice(0, -'/rpc'.length) : path}/openrpc.json`;
}

// A method's namespace: the part of its name before the first dot.
export function namespaceOf(name) {
  const text = String(name ?? '');
  const dot = text.indexOf('.');
  return dot > 0 ? text.slice(0, dot) : 'other';
}

// Methods grouped by namespace, namespaces sorted by name, methods kept in
// the description's order: [{ namespace, methods }].
export function groupMethods(methods) {
  const groups = new Map();
  for (const method of Array.isArray(methods) ? methods : []) {
    if (!method || typeof method !== 'object') continue;
    const ns = namespaceOf(method.name);
    if (!groups.has(ns)) groups.set(ns, []);
    groups.get(ns).push(method);
  }
  return [...groups.keys()]
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((namespace) => ({ namespace, methods: groups.get(namespace) }));
}

// A parameter's type as shown: the schema's type (or "object"), "?" without
// a schema, followed by the enum values in parentheses.
export function paramTypeText(schema) {
  if (!schema || typeof schema !== 'object') return '?';
  let type = schema.type;
  if (Array.isArray(type)) type = type.join(' | ');
  let text = type ? String(type) : 'object';
  if (Array.isArray(schema.enum) && schema.enum.length > 0) {
    text += ` (${schema.enum.map((v) => (typeof v === 'string' ? v : JSON.stringify(v))).join(', ')})`;
  }
  return text;
}
