#!/usr/bin/env python3
"""The harnesses' own judges, on small fixtures: an archive check that misses a partial segment or
a gap check that misses a gap would let the soak and the kill trials pass on a broken service."""

import json
import os
import tempfile
import unittest

import soaklib as sl


def write_archive(root, rel, items, files, text=None):
    d = os.path.join(root, rel)
    os.makedirs(d)
    index = {"Sequence": 10, "Size": sum(i["Size"] for i in items), "Duration": 0, "Items": items}
    with open(os.path.join(d, "index.json"), "w") as f:
        f.write(json.dumps(index) if text is None else text)
    for name, size in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(b"\x47" * size)
    return d


class ArchiveCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_cases(self):
        whole = {"StartTime": 100, "Duration": 2000, "Size": 376}
        cases = [
            ("whole segments", [whole], {"100-2000.ts": 376}, 0),
            ("a listed file shorter than listed", [whole], {"100-2000.ts": 188}, 1),
            ("a listed file longer than listed", [whole], {"100-2000.ts": 564}, 1),
            ("a listed file missing", [whole], {}, 1),
            ("a failed save listed without a file", [dict(whole, Size=0)], {}, 0),
            ("an unlisted file beside the index", [], {"100-2000.ts": 376}, 0),
        ]
        for n, (name, items, files, problems) in enumerate(cases):
            with self.subTest(name):
                d = write_archive(self.root, f"g{n}/v", items, files)
                index, _ = sl.read_indexes(self.root)[f"g{n}/v"]
                self.assertEqual(len(sl.check_archive(d, index)), problems, sl.check_archive(d, index))

    def test_totals_and_numbering_must_agree_with_items(self):
        d = write_archive(self.root, "g/v", [{"StartTime": 1, "Duration": 2000, "Size": 188}], {"1-2000.ts": 188})
        index, _ = sl.read_indexes(self.root)["g/v"]
        self.assertEqual(sl.check_archive(d, index), [])
        self.assertEqual(len(sl.check_archive(d, dict(index, Size=5))), 1)
        self.assertEqual(len(sl.check_archive(d, dict(index, Sequence=0))), 1)

    def test_an_empty_index_file_is_an_empty_archive_and_a_torn_one_does_not_load(self):
        write_archive(self.root, "g/empty", [], {}, text="")
        write_archive(self.root, "g/torn", [], {}, text='{"Sequence":3,"Ite')
        got = sl.read_indexes(self.root)
        self.assertEqual(got["g/empty"][0]["Items"], None)
        self.assertIsNone(got["g/torn"][0])


class Gaps(unittest.TestCase):
    def test_cases(self):
        # Segments of 2 s from t=100; one missing at 106, so 104-106 ends at 106 and 108 follows.
        items = {100: 2000, 102: 2000, 104: 2000, 108: 2000, 110: 2500}
        cases = [
            ("no excuse", [], [(106.0, 108)]),
            ("an excuse covering the gap", [(105, 109)], []),
            ("an excuse overlapping its start", [(90, 106.5)], []),
            ("an excuse overlapping its end", [(107.5, 130)], []),
            ("an excuse before the gap", [(90, 105.9)], [(106.0, 108)]),
            ("an excuse after the gap", [(108.1, 130)], [(106.0, 108)]),
        ]
        for name, excuses, want in cases:
            with self.subTest(name):
                self.assertEqual(sl.archive_gaps(items, excuses), want)

    def test_start_times_rounded_to_whole_seconds_are_no_gap(self):
        self.assertEqual(sl.archive_gaps({100: 2400, 103: 2400, 105: 2000}, []), [])


if __name__ == "__main__":
    unittest.main()
