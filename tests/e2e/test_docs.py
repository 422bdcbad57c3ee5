"""The user documentation against the program: every option of --help is in the
README, the reference and the man page (with the same default), every text the
program can show is on the troubleshooting page, and every link between the
pages leads to a page that exists."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"
REFERENCE = REPO / "docs" / "reference.md"
TROUBLESHOOTING = REPO / "docs" / "troubleshooting.md"
MAN_PAGE = REPO / "packaging" / "vireoproxy.1"

# A named text constant: `constexpr std::string_view kName = "..." "...";`
# (adjacent literals joined), or `constexpr char kName[] = "...";`.
TEXT_CONSTANT = re.compile(
    r'constexpr\s+(?:std::string_view|char)\s+(k\w+)(?:\[\])?\s*=\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+);')
# The first literal of a log call: the event's own words.
LOG_CALL = re.compile(r'\.Info\(\s*"((?:[^"\\\n]|\\.)*)"')
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')

# Constants that are no message: each names the page that documents it, or
# None with the reason it is never shown.
NOT_MESSAGES: dict[str, str | None] = {
    **dict.fromkeys([
        "kBytes", "kConnections", "kOpen", "kRefusals", "kDenied", "kWarm", "kWarmReady", "kCalls",
        "kStateWrites", "kStart", "kFaults", "kRenewals", "kLineUp", "kGrantSeconds",  # metric family names
        "kMetricsContentType", "kJsonContentType", "kHtmlContentType",
        "kStateFileName", "kStateLockName", "kLogFolder", "kTwoHourLife", "kOneDayLife",
    ], "docs/reference.md"),
    # The service's own API paths: between this process and the service.
    "kUserProxyDomainPath": None, "kUserIpPath": None, "kUserStaticPath": None, "kLineListPath": None,
    # Matching rules and byte values, not texts.
    "kScheme": None, "kFetchMetadata": None, "kBase64Alphabet": None, "kAnyAddress": None, "kHex": None, "kHexDigits": None,
    "kReplacement": None, "kPlainText": None, "kPlainTextUtf8": None,
    "kIntTypeName": None, "kTextTypeName": None,
    # Marks a SOCKS5 client refused for the port's credentials; what is
    # shown then is the Access log line and `proxy authentication required`.
    "kSocksCredentialsRefused": None,
    # The sign-in's good outcome, which nothing prints.
    "kSignInOk": None,
}


def unescape(literal: str) -> str:
    return literal.encode().decode("unicode_escape")


def source_texts() -> tuple[dict[str, str], set[str]]:
    """The named text constants of src/ (name -> text) and the first words of every log call."""
    constants: dict[str, str] = {}
    logged: set[str] = set()
    for path in sorted((REPO / "src").rglob("*.[hc]pp")):
        code = path.read_text()
        for name, literals in TEXT_CONSTANT.findall(code):
            constants[name] = "".join(unescape(part) for part in LITERAL.findall(literals))
        logged.update(unescape(text) for text in LOG_CALL.findall(code))
    return constants, logged


def usage() -> str:
    from conftest import _build_dir
    binary = _build_dir() / "vireoproxy"
    if not binary.exists():
        pytest.skip(f"no vireoproxy binary at {binary}")
    done = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    return done.stderr


def options_with_defaults(text: str) -> dict[str, str | None]:
    """Each option of the usage and its default as the usage shows it (quotes dropped)."""
    found: dict[str, str | None] = {}
    for name, help_text in re.findall(r"^  -(\w+).*\n    \t(.*)$", text, re.M):
        default = re.search(r'\(default "?([^")]*)"?\)$', help_text)
        found[name] = default.group(1) if default else None
    return found


def man_paragraph(page: str, name: str) -> str:
    """The man page's paragraph of one option: from its .TP tag to the next .TP or section."""
    match = re.search(r"^\.TP\n\.BI? \\-\\-" + name + r"\b.*?(?=^\.TP|^\.SH)", page, re.M | re.S)
    assert match, f"the man page has no paragraph for --{name}"
    return match.group(0)


def test_every_option_is_documented_with_its_default():
    text = usage()
    options = options_with_defaults(text)
    assert len(options) >= 10, "the usage lists no options"
    readme, reference, man = README.read_text(), REFERENCE.read_text(), MAN_PAGE.read_text()
    rows = {m.group(1): m.group(0) for m in re.finditer(r"^\| `--(\w+)[ `].*$", reference, re.M)}
    for name, default in options.items():
        assert f"`--{name}" in readme, f"--{name} is not in the README's option list"
        assert name in rows, f"--{name} has no row in the reference's option table"
        paragraph = man_paragraph(man, name)
        if default is not None:
            assert f"`{default}`" in rows[name] or f"| {default} |" in rows[name], \
                f"the reference gives --{name} another default than {default}"
            assert re.search(r"default " + re.escape(default) + r"\b", paragraph), \
                f"the man page gives --{name} another default than {default}"
        # A sentence, not a word: the help text says what the option does.
        assert len(re.search(r"^  -" + name + r".*\n    \t(.*)$", text, re.M).group(1).split()) >= 5, name


def test_every_text_is_on_the_troubleshooting_page():
    constants, logged = source_texts()
    page = TROUBLESHOOTING.read_text()
    assert len(constants) > 50 and len(logged) > 10, "the source scan found too little"
    missing = [f"{name}: {text!r}" for name, text in constants.items()
               if name not in NOT_MESSAGES and text.strip() not in page]
    missing += [f"log: {text!r}" for text in sorted(logged) if text not in page]
    assert missing == [], "texts the troubleshooting page does not explain:\n" + "\n".join(missing)
    for name, where in NOT_MESSAGES.items():
        assert name in constants, f"{name} is no text constant any more: drop it from NOT_MESSAGES"
        if where is not None:
            assert constants[name] in (REPO / where).read_text(), f"{constants[name]!r} is not in {where}"


def anchors(page: Path) -> set[str]:
    """The anchors of a page's headings, as the usual Markdown renderers make them."""
    headings = re.findall(r"^#+ (.*)$", page.read_text(), re.M)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-") for h in headings}


def test_links_between_pages_lead_somewhere():
    pages = [README, REPO / "CONTRIBUTING.md", REPO / "CHANGELOG.md", REPO / "bench" / "README.md",
             *sorted((REPO / "docs").glob("*.md"))]
    broken = []
    for page in pages:
        for target, anchor in re.findall(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)", page.read_text()):
            if "://" in target:
                continue
            linked = (page.parent / target).resolve() if target else page
            if not linked.exists() or (anchor and linked.suffix == ".md" and anchor not in anchors(linked)):
                broken.append(f"{page.relative_to(REPO)} -> {target}#{anchor}")
    assert broken == []
