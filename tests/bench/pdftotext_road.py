#!/usr/bin/env python3
"""The road the probe replaces: pdftotext (poppler-utils) per file, then patterns
equivalent to the probe's on its text. Prints the number of documents read with an
amount and the seconds taken.

    pdftotext_road.py FILE...
"""
import re
import subprocess
import sys
import time
import unicodedata

NUMBER = re.compile(r"发票号码[:：]?\s*(\d{8,})")
DATE = re.compile(r"开票日期[:：]?\s*(\d{4})年\s*(\d{1,2})月\s*(\d{1,2})日")
TOTAL = re.compile(r"(?:（小写）|\(小写\))\s*[¥￥]?\s*((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2})")
YEN = re.compile(r"[¥￥]\s*(\d+\.\d{2})")
PARTY = re.compile(r"([A-Za-z0-9\u4e00-\u9fff（）()·\-]{2,})\s*\n\s*([0-9A-Z]{10,24})")
NAME = re.compile(r"名称[:：]\s*([^\n]*)")
ITINERARY_TOTAL = re.compile(r"合计\s*(\d+(?:\.\d{1,2})?)\s*元")
ANY_DATE = re.compile(r"(20\d{2})[-/年](\d{1,2})[-/月](\d{1,2})")
FOLIO_TOTAL = re.compile(r"(?:付款合计|消费合计|Balance)\s*((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2})", re.I)
CITS_TOTAL = re.compile(r"Total:\s*CNY\s*((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2})", re.I)
INVOICE_DATE = re.compile(r"Invoice Date:\s*([^\n]*)")
RADICALS = str.maketrans({"\u2ed4": "门", "\u2edd": "食", "\u2ee8": "麦", "\u2ec6": "角"})


def read(path):
    text = subprocess.run(["pdftotext", "-l", "2", "-enc", "UTF-8", path, "-"],
                          capture_output=True, check=False).stdout.decode("utf-8", "replace")
    text = unicodedata.normalize("NFKC", text.replace("\xa0", " ")).translate(RADICALS)
    compact = re.sub(r"\s+", "", text)
    amount = None
    for pattern in (TOTAL, YEN, ITINERARY_TOTAL, FOLIO_TOTAL, CITS_TOTAL):
        m = pattern.search(text) or pattern.search(compact)
        if m:
            amount = m.group(1)
            break
    fields = (NUMBER.search(text), DATE.search(text), ANY_DATE.search(text), INVOICE_DATE.search(text),
              PARTY.findall(text), NAME.findall(text))
    return amount is not None and any(fields)


def main():
    start = time.monotonic()
    read_count = sum(1 for path in sys.argv[1:] if read(path))
    print(read_count, time.monotonic() - start)


if __name__ == "__main__":
    main()
