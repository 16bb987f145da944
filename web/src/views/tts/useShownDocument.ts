import { useDeferredValue, useMemo } from "react";
import type { TtsTextEffect } from "../../api/types";
import { WordCounter } from "./counters";
import type { ShownDocument } from "./TtsEditor";

// The document as the highlights and counters show it. It follows the editor at a lower
// priority than the keys, so a key shows before the whole text is counted and laid out again.
// Words are counted by the word breaks of `locale`, the document's language.
export function useShownDocument(text: string, effects: readonly TtsTextEffect[], locale: string): ShownDocument {
  const deferred = useDeferredValue(useMemo(() => ({ text, effects }), [text, effects]));
  const counter = useMemo(() => new WordCounter(locale), [locale]);
  const words = useMemo(() => counter.count(deferred.text), [counter, deferred.text]);
  return useMemo(() => ({ ...deferred, words }), [deferred, words]);
}
