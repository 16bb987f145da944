// jsdom lays nothing out, so a windowed list would find no room for any row. This gives the
// transcript's scroller a height and each segment row a height, as a browser would measure
// them; the returned function takes them away again.
export function layOutTranscript({ viewport, row }: { viewport: number; row: number }): () => void {
  const offset = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight");
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("stt-scroller") ? viewport : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("stt-segment") ? row : 0;
    },
  });
  return () => {
    delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
    if (offset) Object.defineProperty(HTMLElement.prototype, "offsetHeight", offset);
  };
}
