// The plain-paragraph shortcut must agree with the Markdown parser: every
// text it takes is one paragraph of that text and nothing else.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { Marked } from 'marked';
import { escapeHtml } from '../../web/shared/html.js';
import { isPlainParagraph } from '../../web/shared/plain_text.js';

// The chat pipeline's parser options (web/shared/markdown.js).
const parser = new Marked({ breaks: true, gfm: true });
const paragraph = (text) => `<p>${escapeHtml(text)}</p>\n`;

describe('plain paragraphs', () => {
  const cases = [
    ['live 12', true],
    ["ok, let's go (after lunch)?", true],
    ['Grüße aus Köln; bis später!', true],
    ['日本語のテキスト', true],
    ['ship it 🚀', true],
    ['say "hi" to them/us - now', true],
    ['', false],
    [' leading space', false],
    ['trailing space ', false],
    ['two  spaces', false],
    ['two\nlines', false],
    ['1. first', false],
    ['2) second', false],
    ['- item', false],
    ['# heading', false],
    ['> quote', false],
    ['**bold**', false],
    ['_em_', false],
    ['`code`', false],
    ['see www.example.com', false],
    ['https://example.com', false],
    ['mail a@b.co', false],
    ['hi @alice', false],
    ['[canvas:3]', false],
    ['a <b>tag</b>', false],
    ['fish & chips', false],
    ['50% off', false],
    ['a\ttab', false],
  ];
  for (const [text, plain] of cases) {
    it(`${JSON.stringify(text)} is ${plain ? '' : 'not '}plain`, () => {
      assert.equal(isPlainParagraph(text), plain);
      if (plain) assert.equal(parser.parse(text), paragraph(text));
    });
  }

  it('agrees with the parser on random lines over a mixed alphabet', () => {
    // Letters, digits, the punctuation allowed and some that is not.
    const alphabet = [...'aZ09 .,?!\'"()/;-éü日🚀*_`#>~[]<&:@+=|\\%\t'];
    let seed = 12345;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    let taken = 0;
    for (let i = 0; i < 20000; i += 1) {
      let text = '';
      const length = 1 + random(14);
      for (let j = 0; j < length; j += 1) text += alphabet[random(alphabet.length)];
      if (!isPlainParagraph(text)) continue;
      taken += 1;
      assert.equal(parser.parse(text), paragraph(text), JSON.stringify(text));
    }
    assert.ok(taken > 100, 'the random lines include plain ones');
  });
});
