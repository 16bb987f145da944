import { describe, expect, it, vi } from "vitest";
import { recoverMedia } from "./mediaRenewal";

const address = "http://127.0.0.1:1/s/0/__quorlen__/asset/%2Fa.wav?key=k";

// An audio element whose loading the test plays out: load() and play() are recorded, the
// position and the paused state are the test's.
function element(at = 0, paused = true) {
  const audio = document.createElement("audio");
  audio.src = address;
  let position = at;
  Object.defineProperty(audio, "currentTime", { get: () => position, set: (v: number) => (position = v) });
  Object.defineProperty(audio, "paused", { get: () => paused });
  const load = vi.fn(() => (position = 0));
  const play = vi.fn(() => Promise.resolve());
  Object.assign(audio, { load, play });
  return { audio, load, play, position: () => position };
}

// Every promise callback pending now has run (they all run before the next task).
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("a media element whose address failed", () => {
  it("renews the cookie once and loads the same address again where it was playing", async () => {
    const { audio, load, play, position } = element(12.5, false);
    const renewSession = vi.fn(() => Promise.resolve(true));
    const failed = vi.fn();
    recoverMedia(audio, { renewSession }, failed);
    await settled();
    expect(renewSession).toHaveBeenCalledTimes(1);
    expect(load).toHaveBeenCalledTimes(1);
    expect(audio.src).toBe(address);
    audio.dispatchEvent(new Event("loadedmetadata"));
    expect(position()).toBe(12.5);
    expect(play).toHaveBeenCalledTimes(1);
    expect(failed).not.toHaveBeenCalled();

    // Loaded, a later failure renews again.
    recoverMedia(audio, { renewSession }, failed);
    await settled();
    expect(renewSession).toHaveBeenCalledTimes(2);
    expect(load).toHaveBeenCalledTimes(2);
  });

  it.each([
    { case: "no renewal outside the shell", renewSession: undefined, renewals: 0 },
    { case: "the renewal refused", renewSession: () => Promise.resolve(false), renewals: 1 },
    { case: "the renewal unanswered", renewSession: () => Promise.reject(new TypeError("Failed to fetch")), renewals: 1 },
  ])("says it failed with $case", async ({ renewSession, renewals }) => {
    const { audio, load } = element();
    const renew = renewSession && vi.fn(renewSession);
    const failed = vi.fn();
    recoverMedia(audio, { renewSession: renew }, failed);
    await settled();
    expect(renew?.mock.calls.length ?? 0).toBe(renewals);
    expect(load).not.toHaveBeenCalled();
    expect(failed).toHaveBeenCalledTimes(1);
  });

  it("says it failed when the address fails again before it loaded, and renews no more", async () => {
    const { audio, load, play } = element(3, false);
    const renewSession = vi.fn(() => Promise.resolve(true));
    const failed = vi.fn();
    recoverMedia(audio, { renewSession }, failed);
    await settled();
    recoverMedia(audio, { renewSession }, failed);
    await settled();
    expect(renewSession).toHaveBeenCalledTimes(1);
    expect(load).toHaveBeenCalledTimes(1);
    expect(failed).toHaveBeenCalledTimes(1);
    // A later load of the element is its own: it is not moved or started.
    audio.dispatchEvent(new Event("loadedmetadata"));
    expect(play).not.toHaveBeenCalled();
  });

  it("leaves an element given another address meanwhile to that address", async () => {
    const { audio, load } = element();
    let answer: (granted: boolean) => void = () => {};
    const renewSession = () => new Promise<boolean>((resolve) => (answer = resolve));
    const failed = vi.fn();
    recoverMedia(audio, { renewSession }, failed);
    audio.src = `${address}&other`;
    answer(true);
    await settled();
    expect(load).not.toHaveBeenCalled();
    expect(failed).not.toHaveBeenCalled();
  });
});
