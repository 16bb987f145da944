#!/usr/bin/env python3
"""The link check on a small tree of pages: the links it must pass and the ones it must name."""
import importlib.machinery
import importlib.util
import tempfile
import unittest
from pathlib import Path

loader = importlib.machinery.SourceFileLoader(
    "check_doc_links", str(Path(__file__).resolve().parent / "check-doc-links"))
spec = importlib.util.spec_from_loader(loader.name, loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)


class CheckDocLinks(unittest.TestCase):
    def test_slugs_are_githubs(self):
        cases = [("What the system does not do", "what-the-system-does-not-do"),
                 ("Durability: the data folder, crashes", "durability-the-data-folder-crashes"),
                 ("The `say` tool", "the-say-tool"),
                 ("128x128@2 icons", "128x1282-icons")]
        for heading, anchor in cases:
            with self.subTest(heading):
                self.assertEqual(check.slug(heading), anchor)

    def test_names_each_broken_link_and_passes_the_rest(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            (root / "docs/images").mkdir(parents=True)
            (root / "docs/images/shot.png").write_bytes(b"")
            (root / "README.md").write_text(
                "# Top\n"
                "[page](docs/page.md) [heading](docs/page.md#a-part) [here](#top)\n"
                "![shot](docs/images/shot.png) [web](https://example.org/x.md)\n"
                "`[in code](docs/none.md)`\n"
                "```\n[fenced](docs/none.md)\n```\n"
                "[gone](docs/gone.md) [no heading](docs/page.md#nowhere)\n")
            (root / "docs/page.md").write_text(
                "# Page\n## A part\n## A part\n[back](../README.md#top) [second](#a-part-1)\n"
                "![missing](images/missing.png) [self](#page-2)\n")
            self.assertEqual(check.broken_links(root), [
                "README.md:8: docs/gone.md: no such file",
                "README.md:8: docs/page.md#nowhere: no such heading",
                "docs/page.md:5: images/missing.png: no such file",
                "docs/page.md:5: #page-2: no such heading",
            ])


if __name__ == "__main__":
    unittest.main()
