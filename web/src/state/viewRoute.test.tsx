import { act, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeBackend, snapshotWith } from "../testing/fakeBackend";
import { renderApp } from "../testing/renderApp";

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

describe("the view in the address", () => {
  it("a page started again shows the view its address names; going back shows the one before; a link within the page changes none", async () => {
    const first = await renderApp(new FakeBackend({ snapshot: snapshotWith({}) }));
    expect(heading()).toBe("Dashboard");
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
