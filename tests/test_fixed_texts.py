"""Texts the module shows to Python, one row per text: exactly where the
words are fixed, and by the facts each must state where only the facts are.
The class and method docs are test_classes.py's table; the registry's
messages test_formulas_registry.py's."""

import re

import pytest


def sentences(text):
    """The sentences of a paragraph: each ends in a full stop followed by a
    blank or the end."""
    return [s for s in re.split(r"(?<=\.)\s+", text.strip()) if s]


def one_sentence_saying(*facts):
    """A check of a paragraph whose wording is free: one sentence that says
    each of `facts` (regular expressions, case-insensitive)."""
    def check(paragraph):
        assert len(sentences(paragraph)) == 1, paragraph
        assert paragraph.endswith("."), paragraph
        for fact in facts:
            assert re.search(fact, paragraph, re.IGNORECASE), (fact, paragraph)
    return check


DATASHEET_PARAGRAPH = (
    "Returns a JSON-serialised dict with `name`, `value`, `units`,\n"
    "`uncertainty`, and `status` fields \u2014 matching the Python constant\n"
    "datasheet schema so callers don't need to branch.")

# function, text signature, then each paragraph of __doc__: a str is the
# paragraph exactly, a callable checks a paragraph whose wording is free.
FUNCTION_DOCS = [
    ("py_list_constants", "()", [
        one_sentence_saying(r"\bnativ", r"\btwin\b", r"`corvantis\.list_constants`"),
        "Returns all known constant names from the FormulasRegistry.",
    ]),
    ("py_list_quarks", "()", [
        one_sentence_saying(r"\bnativ", r"\btwin\b", r"`corvantis\.list_quarks`"),
        "Returns all SM quark names from the QuarkRegistry.",
    ]),
    ("py_get_constant", "(name)", [
        one_sentence_saying(r"\bnativ", r"\btwin\b", r"`corvantis\.Get`",
                            r"for the constants branch"),
        DATASHEET_PARAGRAPH,
        one_sentence_saying(r"\bKeyError\b", r"`name`", r"\bnot\b.*\bregistry\b"),
    ]),
]


@pytest.mark.parametrize("name, signature, paragraphs", FUNCTION_DOCS,
                         ids=[row[0] for row in FUNCTION_DOCS])
def test_module_function_docstring(core, name, signature, paragraphs):
    function = getattr(core, name)
    assert function.__text_signature__ == signature
    found = function.__doc__.split("\n\n")
    assert len(found) == len(paragraphs), found
    for text, expected in zip(found, paragraphs, strict=True):
        if callable(expected):
            expected(text)
        else:
            assert text == expected


def test_module_docstring(core):
    # One line of two sentences: the native module's entry point, then where
    # it is wired.
    doc = core.__doc__
    assert "\n" not in doc
    first, second = sentences(doc)
    assert re.search(r"\bnative\b", first, re.IGNORECASE), first
    assert second == "Wired as `corvantis._lumeno_core`."


# What the NativeFault docstring must say, whatever its words.
NATIVE_FAULT_FACTS = [
    ("raised when native code fails", r"\braised\b.*\bnative code\b.*\bfail"),
    ("called from Python", r"\bfrom Python\b"),
    ("unrecoverably", r"\bunrecoverabl"),
    ("like SystemExit", r"\blike\s+SystemExit\b"),
    ("derives from BaseException", r"\bderive[sd]?\s+from\s+BaseException\b"),
    ("propagates through the stack", r"\bpropagat.*\bstack\b"),
    ("makes the interpreter exit", r"\binterpreter\s+exit"),
]


@pytest.mark.parametrize("fact", [pattern for _, pattern in NATIVE_FAULT_FACTS],
                         ids=[label for label, _ in NATIVE_FAULT_FACTS])
def test_native_fault_docstring_states(native_fault, fact):
    doc = native_fault.__doc__
    assert doc.startswith("\n") and doc.endswith("\n")
    assert re.search(fact, " ".join(doc.split()), re.IGNORECASE), doc
