#!/usr/bin/env python3
"""Checks that the unit tests stand at the path of what they test.

Every tests/unit/<area>/<path>_test.cpp names a source of the station:
core/src/<area>/<path>.* or app/src/<area>/<path>.* (any extension), so the
test of a file is found from the file's own path and a move of the file shows
which test moves with it. A test that covers no one file (several pieces
together, a program outside core/src and app/src, a behaviour of the whole
area) stands in EXCEPTIONS with the reason. A row of EXCEPTIONS whose test is
gone, or that names a source after all, is reported too, so the list only
shrinks.

Usage: tools/check_test_paths.py [repository root]   (default: this file's parent folder)
       tools/check_test_paths.py --self-test
"""

import sys
import tempfile
from pathlib import Path

SOURCE_ROOTS = ("core/src", "app/src")

# Unit tests that name no single source, relative to tests/unit/, with why.
EXCEPTIONS = {
    "base/record_codecs_test.cpp": "the codecs of base/record through base/toml_io and base/json_io; "
                                   "record_test.cpp holds the record machinery itself",
    "base/system_clock_wait_test.cpp": "the system clock's timer thread, apart from clock_test.cpp's "
                                       "manual clock",
    "cloudsync/live_relay_test.cpp": "the relay loop's pieces together: keeper, push check, receipts "
                                     "and the round rules of live_relay/",
    "commands/station_views_test.cpp": "the station window's views (identity, bindings, brand, pairing) "
                                       "as the dispatcher calls them",
    "config/config_sections_test.cpp": "every area's section inside config.toml and its round trip",
    "config/golden_test.cpp": "whole config.toml files loaded and saved back byte for byte",
    "detect/vision_infer_probe_test.cpp": "the probe program, app/tools/vision_probe.cpp",
    "detect/vision_probe_observe_test.cpp": "the probe program, app/tools/vision_probe.cpp",
    "devices/device_records_scale_test.cpp": "the scale rows of device_records, apart from "
                                             "device_records_test.cpp",
    "devices/scale_hid_test.cpp": "the HID and serial device layers of scale_serial over a scripted library",
    "dimensioning/route_and_texts_test.cpp": "the dual route of dual_flow, the reject texts of "
                                             "measurement_record and the API base of upload_client",
    "dimensioning/state_files_test.cpp": "the files beside config.toml as read: sync_state, dim_stats "
                                         "and dim_queue together",
    "jobs/print_jobs_unit_test.cpp": "the print channel's pure pieces of print_executor and print_poll",
    "live/relay_books_test.cpp": "the relay gateway's books across live_gateway/ (gateway state, "
                                 "health marks, evidence)",
    "packvideo/pv_status_json_test.cpp": "the local API's recorder status object built from "
                                         "dezizidado/handle, apart from handle_test.cpp",
    "packvideo/sa_ledgers_test.cpp": "the two retry ledgers of pv_standalone/: fetch_jobs and pending_ops",
    "shell/selfcheck_commands_test.cpp": "commands/selfcheck_commands run through the shell's dispatcher "
                                         "and main loop",
    "shell/web_languages_test.cpp": "the page languages of shell/main_window, apart from "
                                    "main_window_test.cpp",
    "upgrade/release_download_test.cpp": "release_updater's downloads from a loopback object store, "
                                         "apart from release_updater_test.cpp",
    "upgrade/release_switch_test.cpp": "release_install's switch with real packages, apart from "
                                       "release_install_test.cpp",
    "upgrade/trial_start_tie_test.cpp": "release_install's trial start with a killed station, in a "
                                        "process of its own",
}


def source_stems(root):
    """Every station source as "<area>/<path>" without its extension."""
    stems = set()
    for base in SOURCE_ROOTS:
        folder = root / base
        if not folder.is_dir():
            continue
        for f in folder.rglob("*"):
            if f.is_file():
                rel = f.relative_to(folder)
                stems.add(str(rel.with_name(rel.name.split(".", 1)[0])))
    return stems


def check(root, exceptions=EXCEPTIONS):
    stems = source_stems(root)
    unit = root / "tests" / "unit"
    failures = []
    seen = set()
    for test in sorted(unit.rglob("*_test.cpp")):
        rel = str(test.relative_to(unit))
        seen.add(rel)
        names_source = rel[: -len("_test.cpp")] in stems
        if rel in exceptions:
            if names_source:
                failures.append(f"tests/unit/{rel}: names a source; take its row out of EXCEPTIONS")
            continue
        if not names_source:
            failures.append(f"tests/unit/{rel}: names no core/src/ or app/src/ source "
                            f"(move it to the path of what it tests, or give it a row of EXCEPTIONS)")
    for rel in sorted(set(exceptions) - seen):
        failures.append(f"EXCEPTIONS: tests/unit/{rel} is gone; take its row out")
    return failures


def self_test():
    cases = [
        # (test files, exceptions, expected number of failures)
        (["a/x_test.cpp"], {}, 0),
        (["a/sub/y_test.cpp"], {}, 0),
        (["app1/z_test.cpp"], {}, 0),
        (["a/y_test.cpp"], {}, 1),                       # the source is a/sub/y
        (["a/x_unit_test.cpp"], {}, 1),
        (["a/x_unit_test.cpp"], {"a/x_unit_test.cpp": "why"}, 0),
        (["a/x_test.cpp"], {"a/x_test.cpp": "why"}, 1),  # names a source after all
        ([], {"a/gone_test.cpp": "why"}, 1),
        (["b/x_test.cpp"], {}, 1),                       # another area's source
    ]
    bad = 0
    for tests, exceptions, want in cases:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for src in ("core/src/a/x.cpp", "core/src/a/sub/y.hpp", "app/src/app1/z.cpp"):
                (root / src).parent.mkdir(parents=True, exist_ok=True)
                (root / src).write_text("")
            for t in tests:
                (root / "tests/unit" / t).parent.mkdir(parents=True, exist_ok=True)
                (root / "tests/unit" / t).write_text("")
            got = len(check(root, exceptions))
            if got != want:
                print(f"self-test: {tests} {sorted(exceptions)}: {got} failure(s), expected {want}")
                bad += 1
    # The tree's own layout (empty files of the same names) with a planted
    # test named after no source: the check passes on the copy and refuses
    # the planted one alone.
    real = Path(__file__).resolve().parent.parent
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for base in SOURCE_ROOTS + ("tests/unit",):
            for f in (real / base).rglob("*"):
                if f.is_file():
                    copy = root / f.relative_to(real)
                    copy.parent.mkdir(parents=True, exist_ok=True)
                    copy.write_text("")
        clean = check(root)
        (root / "tests/unit/base/planted_copy_of_nothing_test.cpp").write_text("")
        planted = check(root)
        if clean or len(planted) != 1 or "planted_copy_of_nothing_test.cpp" not in planted[0]:
            print(f"self-test: the tree's copy gave {clean}, with the planted test {planted}")
            bad += 1
        cases.append(None)
    print(f"{len(cases) - bad} passed, {bad} failed")
    return 1 if bad else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    failures = check(root)
    for f in failures:
        print(f)
    if failures:
        print(f"check_test_paths: {len(failures)} problem(s)")
        return 1
    print("check_test_paths: every unit test stands at the path of what it tests")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
