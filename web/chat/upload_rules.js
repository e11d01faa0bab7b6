// Attachment size limits. Pure: no DOM.

export const ATTACHMENT_LIMIT_BYTES = 25 * 1024 * 1024;
// The RPC route forwards request bodies up to this size.
export const RPC_BODY_LIMIT_BYTES = 10 * 1024 * 1024;

const base64Length = (bytes) => 4 * Math.ceil(bytes / 3);

// The exact size of the attachment.upload request for a file: its Base64 text
// inside the JSON-RPC envelope, with the JSON-escaped name and type.
export function uploadRequestBytes({ size, name, type, workspaceId }) {
  const params = { filename: name, data: '', mime_type: type || 'application/octet-stream' };
  if (workspaceId !== null && workspaceId !== undefined) params.workspace_id = workspaceId;
  const envelope = JSON.stringify({ jsonrpc: '2.0', method: 'attachment.upload', params, id: 1 });
  return new TextEncoder().encode(envelope).length + base64Length(size);
}

// The largest file that still fits the RPC route, for the refusal's text.
export function largestUploadBytes(overhead) {
  return Math.floor(((RPC_BODY_LIMIT_BYTES - overhead) / 4)) * 3;
}
