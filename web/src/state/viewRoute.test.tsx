import { act, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeBackend, snapshotWith } from "../testing/fakeBackend";
import { renderApp } from "../testing/renderApp";

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

describe("the view in the address", () => {
  it("a page started again shows the view its address names; going back and forward shows theirs; a link within the page changes none", async () => {
    const first = await renderApp(new FakeBackend({ snapshot: snapshotWith({}) }));
    expect(heading()).toBe("Dashboard");
    // The first view leaves an address without a hash as it is.
    expect(window.location.hash).toBe("");
    await first.open("Projects");
    expect(window.location.hash).toBe("#projects");
    first.unmount();

    // As a reload: the same address, a new page.
    const again = await renderApp(new FakeBackend({ snapshot: snapshotWith({}) }));
    expect(heading()).toBe("Projects");
    await again.open("Queue");
    expect(window.location.hash).toBe("#queue");

    act(() => window.history.back());
    await waitFor(() => expect(heading()).toBe("Projects"));
    expect(window.location.hash).toBe("#projects");
    act(() => window.history.back());
    await waitFor(() => expect(heading()).toBe("Dashboard"));
    expect(window.location.hash).toBe("");
    act(() => window.history.forward());
    await waitFor(() => expect(heading()).toBe("Projects"));

    // The skip link moves the focus only.
    await again.user.click(screen.getByRole("link", { name: "Skip to main content" }));
    expect(window.location.hash).toBe("#projects");
    const changed = new Promise((resolve) => window.addEventListener("hashchange", resolve, { once: true }));
    act(() => {
      window.location.hash = "main-content";
    });
    await changed;
    expect(heading()).toBe("Projects");
  });
});
