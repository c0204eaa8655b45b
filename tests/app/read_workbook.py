"""Prints every sheet of a workbook as JSON, each cell as [type, value]: an independent
reader (openpyxl) of what the program exported."""
import json
import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1], data_only=False)
out = {"sheets": book.sheetnames, "rows": {}}
for sheet in book.worksheets:
    rows = []
    for row in sheet.iter_rows():
        rows.append([[cell.data_type, cell.value] for cell in row])
    out["rows"][sheet.title] = rows
json.dump(out, sys.stdout, ensure_ascii=False)
