"""Reads a .docx with python-docx (independent of the writer under test) and prints what a test
compares as JSON: each body paragraph's style, alignment, left indent, list numbering (format,
level text and start of the level it uses) and runs (text, line breaks and character formats),
and each section's page size in twips."""
import json
import sys

import docx
from docx.oxml.ns import qn


def numbering_of(document, paragraph):
    ppr = paragraph._p.pPr
    if ppr is None or ppr.numPr is None:
        return None
    num_id = ppr.numPr.numId.val
    level = ppr.numPr.ilvl.val if ppr.numPr.ilvl is not None else 0
    root = document.part.numbering_part.element
    num = next(n for n in root.findall(qn("w:num")) if n.get(qn("w:numId")) == str(num_id))
    abstract_id = num.find(qn("w:abstractNumId")).get(qn("w:val"))
    abstract = next(
        a for a in root.findall(qn("w:abstractNum")) if a.get(qn("w:abstractNumId")) == abstract_id
    )
    lvl = next(l for l in abstract.findall(qn("w:lvl")) if l.get(qn("w:ilvl")) == str(level))

    def val(tag):
        node = lvl.find(qn(tag))
        return None if node is None else node.get(qn("w:val"))

    override = num.find(qn("w:lvlOverride"))
    start_override = None if override is None else override.find(qn("w:startOverride"))
    return {
        "numId": int(num_id),
        "abstract": int(abstract_id),
        "level": int(level),
        "format": val("w:numFmt"),
        "text": val("w:lvlText"),
        "start": int(start_override.get(qn("w:val"))) if start_override is not None else int(val("w:start") or 1),
    }


def run_of(run):
    out = {"text": run.text}
    if run._r.find(qn("w:br")) is not None:
        out["break"] = True
    for name, value in (
        ("bold", run.bold),
        ("italic", run.italic),
        ("underline", run.underline),
        ("strike", run.font.strike),
    ):
        if value:
            out[name] = True if value is True else str(value)
    return out


def main():
    document = docx.Document(sys.argv[1])
    paragraphs = []
    for paragraph in document.paragraphs:
        indent = paragraph.paragraph_format.left_indent
        paragraphs.append(
            {
                "style": paragraph.style.name,
                "alignment": None if paragraph.alignment is None else str(paragraph.alignment).split(" ")[0],
                "indentTwips": None if indent is None else indent.twips,
                "numbering": numbering_of(document, paragraph),
                "runs": [run_of(run) for run in paragraph.runs],
            }
        )
    pages = [[section.page_width.twips, section.page_height.twips] for section in document.sections]
    json.dump({"paragraphs": paragraphs, "pageTwips": pages}, sys.stdout)


main()
