#!/usr/bin/env python3
"""Reads the body of a CIM-XML answer on standard input, parses it with Python's own XML
parser and prints one line per PROPERTY: the KEYBINDING name of its instance, the
property's NAME, its DISPLAYPROPERTYVALUE qualifier (empty without one) and its VALUE,
separated by tabs, with backslash, tab and newline written as \\\\, \\t and \\n.
Exits 1 when the body is not well-formed XML.

usage: cim_answer.py < body"""
import sys
import xml.etree.ElementTree as ElementTree


def escaped(text):
    return (text or "").replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def main():
    try:
        root = ElementTree.fromstring(sys.stdin.buffer.read())
    except ElementTree.ParseError as error:
        print("not well-formed: %s" % error, file=sys.stderr)
        return 1
    for instance in root.iter("INSTANCE"):
        binding = instance.find("INSTANCENAME/KEYBINDING")
        key = binding.get("NAME") if binding is not None else ""
        for prop in instance.iter("PROPERTY"):
            shown = ""
            for qualifier in prop.findall("QUALIFIER"):
                if qualifier.get("NAME") == "DISPLAYPROPERTYVALUE":
                    shown = qualifier.findtext("VALUE", "")
            print("\t".join(escaped(part) for part in (key, prop.get("NAME"), shown, prop.findtext("VALUE", ""))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
