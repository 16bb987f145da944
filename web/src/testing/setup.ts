import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// A loaded machine can take more than the library's default second to render an
// answer; a check that holds still passes as soon as it holds.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  document.documentElement.removeAttribute("lang");
  delete document.documentElement.dataset.theme;
  // The view is kept in the address: each test starts where a fresh page does.
  window.history.replaceState(null, "", window.location.pathname + window.location.search);
  // As a new tab: what a page kept for the next one is not there.
  window.sessionStorage.clear();
});
