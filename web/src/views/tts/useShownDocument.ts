import { useDeferredValue, useMemo } from "react";
import type { TtsTextEffect } from "../../api/types";
import { wordCount } from "./counters";
import type { ShownDocument } from "./TtsEditor";

// The document as the highlights and counters show it. It follows the editor at a lower
// priority than the keys, so a key shows before the whole text is counted and laid out again.
export function useShownDocument(text: string, effects: readonly TtsTextEffect[]): ShownDocument {
  const deferred = useDeferredValue(useMemo(() => ({ text, effects }), [text, effects]));
  const words = useMemo(() => wordCount(deferred.text), [deferred.text]);
  return useMemo(() => ({ ...deferred, words }), [deferred, words]);
}
