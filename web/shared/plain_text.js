// Which message texts are one plain paragraph: Markdown (GFM, line breaks
// on) turns them into <p>text</p> and nothing else, the sanitizer keeps
// that as it is, and they hold no mention or canvas reference. Most chat
// lines are like that; they skip the parser and the sanitizer.
//
// Conservative on purpose: one line of letters, digits, marks, emoji,
// single spaces and a little punctuation that Markdown gives no meaning
// here, starting with a letter or digit (no block marker), no list number
// ("1." or "1)"), and nothing an autolink could start with ("www.").

const PLAIN_LINE = /^[\p{L}\p{N}][\p{L}\p{M}\p{N}\p{Extended_Pictographic}\u200d\ufe0f ,.?!'"()/;-]*$/u;
const LIST_NUMBER = /^\p{N}+[.)]( |$)/u;
const AUTOLINK_START = /www\./i;
const MAX_PLAIN_CHARS = 2000;

export function isPlainParagraph(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length > MAX_PLAIN_CHARS) return false;
  if (!PLAIN_LINE.test(text)) return false;
  // No leading or trailing space (the first character is no space), no
  // run of spaces (two before a line end would be a break).
  if (text.endsWith(' ') || text.includes('  ')) return false;
  return !LIST_NUMBER.test(text) && !AUTOLINK_START.test(text);
}
