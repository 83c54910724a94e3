#!/usr/bin/env python3
"""Checks that the README's message table and the manual's MESSAGES section list exactly
the program's messages, in the order the program checks them.

usage: message_tables.py SOURCE_DIR

The program's messages are read from its source, in the order they stand: the driver's
refusals in src/main.cpp (its run function is one straight sequence), with the validation
reasons of src/bitmap/validate.cpp (its checks in order) where the driver prints them. A
value the program fills in (a length, a count) is written # on both sides: in the
documents it is a capital letter standing alone, such as N or P.
"""
import re, sys

STRING = r'"((?:[^"\\]|\\.)*)"'


def c_text(literal):
    """A C string literal's text: \\n, \\xE9 and the like."""
    return re.sub(r'\\x([0-9A-Fa-f]{2})|\\n', lambda m: chr(int(m.group(1), 16)) if m.group(1)
                  else "\n", literal)


def body_of(source, signature):
    """The text of the function whose definition starts with `signature`, to its closing
    brace at the start of a line."""
    start = source.index(signature)
    return source[start:source.index("\n}\n", start)]


def reason_template(validate, function):
    """A message built by a function of validate.cpp: its literals, # for each number."""
    body = body_of(validate, "ValidationMessage " + function + "(")
    parts = re.findall(r'(?:reasonOf|appendText)\(message, ' + STRING + r'\)|reasonOf\(' + STRING +
                       r'\)|(appendDecimal)', body)
    return "".join("#" if number else c_text(a or b) for a, b, number in parts)


def validation_messages(validate):
    body = body_of(validate, "ValidationMessage validateBitmap(")
    found = []
    for literal, function in re.findall(r'return (?:reasonOf\(' + STRING + r'\)|(\w+Reason)\()', body):
        found.append(c_text(literal) if not function else reason_template(validate, function))
    return ["Erreur: " + reason + " !" for reason in found]


def program_messages(source_dir):
    main = open(f"{source_dir}/src/main.cpp", encoding="latin-1").read()
    validate = open(f"{source_dir}/src/bitmap/validate.cpp", encoding="latin-1").read()
    usage = c_text(re.search(r'kUsage\[\] = ' + STRING, main).group(1)).strip("\n")
    messages = []
    for usage_call, literal, operation, reason in re.findall(
            r'refuse\((kUsage)\)|refuse\(' + STRING + r'\)|refuseWithLength\("(\w+)"|'
            r'(refuseWithReason\(reason)', body_of(main, "int run(")):
        if usage_call:
            messages.append(usage)
        elif literal:
            messages.append(c_text(literal).strip("\n"))
        elif operation:
            messages.append(f"Erreur: {operation}(#) !")
        else:
            messages.extend(validation_messages(validate))
    return messages


def placeholders(text):
    return re.sub(r"\b[A-Z]\b", "#", text)


def readme_messages(readme):
    section = readme.split("### Messages and exit status", 1)[1].split("\n#", 1)[0]
    rows = re.findall(r"^\| `([^`]+)` \|", section, re.M)
    return [placeholders(row) for row in rows]


def manual_messages(manual):
    section = manual.split(".SH MESSAGES", 1)[1].split("\n.SH ", 1)[0]
    roff = {r"\['e]": "\u00e9", r"\-": "-", r"\e": "\\"}
    found = []
    for macro, argument in re.findall(r"^\.TP\n\.(B|BI) (.*)$", section, re.M):
        if macro == "B":
            text = argument
        else:  # alternating: quoted text in bold, bare words in italics (the values)
            text = "".join(quoted if quoted else "#" for quoted, bare in
                           re.findall(r'"([^"]*)"|(\S+)', argument))
        for escape, character in roff.items():
            text = text.replace(escape, character)
        found.append(placeholders(text))
    return found


def main(source_dir):
    program = program_messages(source_dir)
    readme = readme_messages(open(f"{source_dir}/README.md", encoding="utf-8").read())
    manual = manual_messages(open(f"{source_dir}/docs/bwtally.1.in", encoding="utf-8").read())
    failed = False
    for name, listed in (("README.md", readme), ("docs/bwtally.1.in", manual)):
        if listed != program:
            failed = True
            print(f"FAILED: {name} does not list the program's messages in order")
            for index in range(max(len(listed), len(program))):
                have = listed[index] if index < len(listed) else "(none)"
                want = program[index] if index < len(program) else "(none)"
                print(f"  {'  ' if have == want else '! '}{index + 1}: {have!r}  program: {want!r}")
        else:
            print(f"ok: {name} lists the program's {len(program)} messages in order")
    if len(program) < 17:
        print(f"FAILED: only {len(program)} messages found in the source")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
