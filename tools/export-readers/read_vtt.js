// read_vtt.js FILE: the WebVTT file as the W3C parsing algorithm reads it, as JSON on
// standard output: {"errors": [{message, line, col}], "cues": [{start, end, text, markup}]}
// with times in ms, text the cue's text nodes joined (character references resolved) and
// markup the count of its other nodes (tags, timestamps). Bytes that are not UTF-8 fail.
'use strict';
const fs = require('fs');
const path = require('path');
const { WebVTTParser } = require('webvtt-parser');

const entities = JSON.parse(
  fs.readFileSync(path.join(path.dirname(require.resolve('webvtt-parser')), 'html-entities.json'), 'utf8'));
const input = new TextDecoder('utf-8', { fatal: true }).decode(fs.readFileSync(process.argv[2]));
const parsed = new WebVTTParser(entities).parse(input, 'subtitles');

function flatten(node, out) {
  for (const child of node.children || []) {
    if (child.type === 'text') {
      out.text += child.value;
    } else {
      out.markup += 1;
      flatten(child, out);
    }
  }
  return out;
}

const cues = parsed.cues.map((cue) => {
  const { text, markup } = flatten(cue.tree, { text: '', markup: 0 });
  return { start: Math.round(cue.startTime * 1000), end: Math.round(cue.endTime * 1000), text, markup };
});
const errors = parsed.errors.map(({ message, line, col }) => ({ message, line, col }));
process.stdout.write(JSON.stringify({ errors, cues }));
