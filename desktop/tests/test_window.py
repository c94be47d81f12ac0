#!/usr/bin/python3
"""The window's placement at several DPI settings and its title-bar theme,
with Orvani.exe under Wine."""

import os
import shutil
import tempfile
import unittest

import harness
from harness import WINDOW_CLASS, numbers

DPI_KEY = r"HKCU\Control Panel\Desktop"
THEME_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"
WM_DWMCOLORIZATIONCOLORCHANGED = 0x0320


def events(lines, name):
    return [fields for event, fields in lines if event == name]


class Placement(unittest.TestCase):
    def test_origin_and_size_scale_with_the_monitor_dpi_truncated(self):
        rows = [
            (96, (10, 10, 1280, 720)),
            (120, (12, 12, 1600, 900)),  # 12.5 truncated
            (144, (15, 15, 1920, 1080)),
        ]
        for dpi, expected in rows:
            with self.subTest(dpi=dpi), harness.registry_value(DPI_KEY, "LogPixels", "REG_DWORD", dpi):
                with harness.orvani() as run:
                    info = run.wait_window()
                    code = run.close()
                    lines = run.trace()
                self.assertEqual(code, 0)
                self.assertEqual([int(f["dpi"]) for f in events(lines, "engine.dpi")], [dpi])
                self.assertEqual(numbers(info["window"]), expected)
                self.assertEqual(info["visible"], "0")
                client = numbers(info["client"])
                self.assertEqual(numbers(info["child"]), client)
                (view,) = events(lines, "view_controller.create")
                self.assertEqual((int(view["width"]), int(view["height"])), client[2:])


class TitleBarTheme(unittest.TestCase):
    """A stand-in dwmapi.dll beside a copy of the bundle records the calls."""

    @classmethod
    def setUpClass(cls):
        cls.bundle = tempfile.mkdtemp(prefix="orvani-theme-")
        shutil.copytree(harness.options().bundle, cls.bundle, dirs_exist_ok=True)
        shutil.copy(os.path.join(harness.options().testbin, "dwmapi.dll"), cls.bundle)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bundle, ignore_errors=True)

    def test_apps_use_light_theme_selects_the_dark_mode_attribute(self):
        overrides = harness.wine_env().get("WINEDLLOVERRIDES", "")
        env = {"WINEDLLOVERRIDES": (overrides + ";" if overrides else "") + "dwmapi=n,b"}
        rows = [(0, b"1"), (1, b"0"), (7, b"0"), (None, None)]
        for setting, dark in rows:
            with self.subTest(AppsUseLightTheme=setting), \
                    harness.registry_value(THEME_KEY, "AppsUseLightTheme", "REG_DWORD", setting):
                with harness.orvani(bundle=self.bundle, env=env) as run:
                    info = run.wait_window()
                    # Applied again on a colour change.
                    harness.winctl("post", WINDOW_CLASS, WM_DWMCOLORIZATIONCOLORCHANGED)
                    expected_calls = 0 if dark is None else 2
                    run.wait_trace(lambda ls: len(events(ls, "dwm.set_window_attribute"))
                                   >= max(expected_calls, 1), timeout=3 if dark is None else 10)
                    code = run.close()
                    lines = run.trace()
                self.assertEqual(code, 0)
                calls = events(lines, "dwm.set_window_attribute")
                self.assertEqual(len(calls), expected_calls)
                for call in calls:
                    self.assertEqual(int(call["window"], 16), int(info["hwnd"], 16))
                    self.assertEqual((call["attribute"], call["value"], call["size"]),
                                     (b"20", dark, b"4"))
                if calls:
                    # Before the content exists.
                    names = [e for e, _ in lines]
                    self.assertLess(names.index("dwm.set_window_attribute"),
                                    names.index("engine.create"))


if __name__ == "__main__":
    harness.main()
