#!/usr/bin/env python3
"""Checks the shipped help pages.

The help window opens a page by its id in the folder of the current language and falls back to
english/, so every language folder must hold the same pages, among them the ones the program
opens, and be named after a language file. A page is shown offline by a simple HTML viewer: it
must be UTF-8, have a title, run no scripts and load nothing from the network. Every relative
link must reach a page of the same folder and, with a "#fragment", an element of that page with
that id; a "qrc:/icons/..." picture must be one that icons/icons.qrc embeds.

Usage: check-help.py [help-folder]   (default: the repository's help/)
Exit status 0 when every page passes, 1 otherwise.
"""

import sys
import xml.etree.ElementTree as ElementTree
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import urlsplit

BASE_LANGUAGE = "english"
# The page ids the program opens: contents, main window, wizard, options, site editor.
REQUIRED_PAGES = {"index.html", "ch03s02.html", "ch02s02.html", "ch03s03.html", "ch03s04.html"}
LINK_ATTRIBUTES = {("a", "href"), ("img", "src"), ("link", "href")}


class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids = set()
        self.links = []  # (line, tag, url)
        self.has_title = False
        self.has_script = False

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name == "id" or (tag == "a" and name == "name"):
                self.ids.add(value)
            if (tag, name) in LINK_ATTRIBUTES and value is not None:
                self.links.append((self.getpos()[0], tag, value))
            if name.startswith("on"):
                self.has_script = True
        if tag == "title":
            self.has_title = True
        if tag == "script":
            self.has_script = True


def embedded_icons(qrc_path):
    """The resource paths that icons.qrc embeds, such as "/icons/status-idle.svg"."""
    if not qrc_path.is_file():
        return set()
    paths = set()
    for resource in ElementTree.parse(qrc_path).getroot().iter("qresource"):
        prefix = resource.get("prefix", "/").rstrip("/")
        for entry in resource.iter("file"):
            paths.add(f"{prefix}/{entry.get('alias') or entry.text.strip()}")
    return paths


def read_page(path, problems):
    try:
        text = path.read_bytes().decode("utf-8")
    except UnicodeDecodeError as error:
        problems.append(f"{path.parent.name}/{path.name}: not UTF-8 ({error})")
        return None
    page = Page()
    page.feed(text)
    page.close()
    if not page.has_title:
        problems.append(f"{path.parent.name}/{path.name}: no <title>")
    if page.has_script:
        problems.append(f"{path.parent.name}/{path.name}: scripts are not allowed")
    return page


def check_link(folder, source, line, tag, url, pages, icons, problems):
    where = f"{folder.name}/{source}:{line}"
    parts = urlsplit(url)
    if parts.scheme == "qrc":
        if parts.path not in icons:
            problems.append(f"{where}: {url} is not embedded by icons/icons.qrc")
        return
    if parts.scheme or parts.netloc:
        # Help must work offline and must not send the reader elsewhere.
        problems.append(f"{where}: external {tag} {url}")
        return
    target = parts.path or source
    if "/" in target or target not in pages:
        problems.append(f"{where}: {url} names no page of {folder.name}/")
        return
    if parts.fragment and pages[target] is not None and parts.fragment not in pages[target].ids:
        problems.append(f"{where}: {url}: {target} has no id \"{parts.fragment}\"")


def check(help_folder):
    problems = []
    folders = sorted(p for p in help_folder.iterdir() if p.is_dir())
    if not any(f.name == BASE_LANGUAGE for f in folders):
        return [f"{help_folder}: no {BASE_LANGUAGE}/ folder"]
    languages = help_folder.parent / "languages"
    icons = embedded_icons(help_folder.parent / "icons" / "icons.qrc")
    base_pages = {p.name for p in (help_folder / BASE_LANGUAGE).glob("*.html")}
    for missing in sorted(REQUIRED_PAGES - base_pages):
        problems.append(f"{BASE_LANGUAGE}/: the program opens {missing}, which is missing")

    for folder in folders:
        if languages.is_dir() and not (languages / f"{folder.name}.ini").is_file():
            problems.append(f"{folder.name}/: no language file {folder.name}.ini")
        names = {p.name for p in folder.glob("*.html")}
        for name in sorted(base_pages - names):
            problems.append(f"{folder.name}/: {name} is missing")
        for name in sorted(names - base_pages):
            problems.append(f"{folder.name}/: {name} is not in {BASE_LANGUAGE}/")
        pages = {name: read_page(folder / name, problems) for name in sorted(names)}
        for name, page in pages.items():
            for line, tag, url in page.links if page else []:
                check_link(folder, name, line, tag, url, pages, icons, problems)
    return problems


def main():
    default = Path(__file__).resolve().parent.parent / "help"
    help_folder = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not help_folder.is_dir():
        print(f"{help_folder}: not a folder", file=sys.stderr)
        return 1
    problems = check(help_folder)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
