// InternalEmbed: a block standing for a reference to another object of the
// chat service (a canvas, or a message in a channel).
import { Node, mergeAttributes } from '@tiptap/core';

const KINDS = ['canvas', 'message'];

function normaliseKind(value) {
  return value === 'message' ? 'message' : 'canvas';
}

// Ids are unsigned decimal integers; anything else counts as 0.
function parseId(text) {
  if (typeof text !== 'string') return 0;
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return 0;
  const value = Number(trimmed);
  return Number.isSafeInteger(value) ? value : 0;
}

function normaliseId(value) {
  if (typeof value === 'number') return Number.isSafeInteger(value) && value >= 0 ? value : 0;
  return parseId(value);
}

export const InternalEmbed = Node.create({
  name: 'internalEmbed',
  group: 'block',
  atom: true,
  selectable: true,
  draggable: true,

  addAttributes() {
    return {
      kind: {
        default: KINDS[0],
        parseHTML: (element) => normaliseKind(element.getAttribute('data-kind')),
        renderHTML: (attributes) => ({ 'data-kind': normaliseKind(attributes.kind) }),
      },
      refId: {
        default: 0,
        parseHTML: (element) => parseId(element.getAttribute('data-ref')),
        renderHTML: (attributes) => ({ 'data-ref': String(normaliseId(attributes.refId)) }),
      },
      channelId: {
        default: 0,
        parseHTML: (element) => parseId(element.getAttribute('data-channel')),
        renderHTML: (attributes) => {
          const channelId = normaliseId(attributes.channelId);
          return channelId === 0 ? {} : { 'data-channel': String(channelId) };
        },
      },
    };
  },

  parseHTML() {
    return [{ tag: 'div.internal-embed' }];
  },

  renderHTML({ HTMLAttributes }) {
    return ['div', mergeAttributes(HTMLAttributes, { class: 'internal-embed' })];
  },

  addCommands() {
    return {
      insertInternalEmbed:
        (kind, refId, channelId = 0) =>
        ({ commands }) =>
          commands.insertContent({
            type: this.name,
            attrs: {
              kind: normaliseKind(kind),
              refId: normaliseId(refId),
              channelId: normaliseId(channelId),
            },
          }),
    };
  },
});
