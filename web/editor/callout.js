// Callout: a coloured box around one or more paragraphs, in one of a fixed
// set of variants.
import { Node, mergeAttributes } from '@tiptap/core';

export const CalloutVariants = Object.freeze(['info', 'warn', 'success', 'tip']);

const DEFAULT_VARIANT = 'info';

function normaliseVariant(value) {
  return CalloutVariants.includes(value) ? value : DEFAULT_VARIANT;
}

// Depth and position of the innermost callout around the selection start.
function findCallout(selection, type) {
  const { $from } = selection;
  for (let depth = $from.depth; depth > 0; depth -= 1) {
    const node = $from.node(depth);
    if (node.type === type) return { node, pos: $from.before(depth) };
  }
  return null;
}

export const Callout = Node.create({
  name: 'callout',
  group: 'block',
  content: 'paragraph+',
  defining: true,

  addAttributes() {
    return {
      variant: {
        default: DEFAULT_VARIANT,
        parseHTML: (element) => normaliseVariant(element.getAttribute('data-variant')),
        renderHTML: (attributes) => ({ 'data-variant': normaliseVariant(attributes.variant) }),
      },
    };
  },

  parseHTML() {
    return [{ tag: 'div.callout' }];
  },

  renderHTML({ node, HTMLAttributes }) {
    const variant = normaliseVariant(node.attrs.variant);
    return ['div', mergeAttributes(HTMLAttributes, { class: `callout callout-${variant}` }), 0];
  },

  addCommands() {
    return {
      setCallout:
        (variant = DEFAULT_VARIANT) =>
        ({ commands }) =>
          commands.wrapIn(this.name, { variant: normaliseVariant(variant) }),

      // Inside a callout of this variant: unwrap. Inside a callout of another
      // variant: switch it to this variant (callouts do not nest). Elsewhere:
      // wrap the selection.
      toggleCallout:
        (variant = DEFAULT_VARIANT) =>
        ({ state, commands }) => {
          const wanted = normaliseVariant(variant);
          const found = findCallout(state.selection, this.type);
          if (found === null) return commands.wrapIn(this.name, { variant: wanted });
          if (found.node.attrs.variant === wanted) return commands.lift(this.name);
          return commands.updateCalloutVariant(wanted);
        },

      updateCalloutVariant:
        (variant) =>
        ({ state, tr, dispatch }) => {
          const found = findCallout(state.selection, this.type);
          if (found === null) return false;
          if (dispatch) {
            tr.setNodeMarkup(found.pos, undefined, {
              ...found.node.attrs,
              variant: normaliseVariant(variant),
            });
          }
          return true;
        },
    };
  },
});
