#!/usr/bin/python3
"""Orvani.exe end to end under Wine: what reaches the engine and the plugins
(read from the stand-ins' trace), the window it opens and how it ends."""

import unittest

import harness
from harness import LAUNCHER_CONSOLE_TITLE, PLUGINS, WINDOW_CLASS, numbers, text


def events(lines, name):
    return [fields for event, fields in lines if event == name]


def index_of(lines, name):
    for i, (event, _) in enumerate(lines):
        if event == name:
            return i
    raise AssertionError(f"{name} not in trace")


class StartAndEnd(unittest.TestCase):
    def test_plain_start_runs_the_bundle_registers_plugins_and_ends_with_0(self):
        with harness.orvani() as run:
            info = run.wait_window()
            lines = run.wait_trace(lambda ls: events(ls, "engine.next_frame_callback"))
            still_hidden = harness.winctl("info", WINDOW_CLASS)[1]
            code = run.close()
            lines = run.trace()

        self.assertEqual(code, 0)
        # The window: class, title, hidden, the view as its only child filling it.
        self.assertEqual(info["title"], "Orvani")
        self.assertEqual(info["visible"], "0")
        self.assertEqual(still_hidden["visible"], "0")
        self.assertEqual(int(info["style"], 16) & 0x10CF0000, 0x00CF0000)  # no WS_VISIBLE
        client = numbers(info["client"])
        self.assertEqual(info["children"], "1")
        self.assertEqual(info["child_parent_is_window"], "1")
        self.assertEqual(numbers(info["child"]), client)

        # The project: relative paths, default entry, no arguments, options 0.
        (create,) = events(lines, "engine.create")
        self.assertEqual(text(create["assets_path"]), "data\\flutter_assets")
        self.assertEqual(text(create["icu_data_path"]), "data\\icudtl.dat")
        self.assertEqual(text(create["aot_library_path"]), "data\\app.so")
        self.assertEqual(create["entrypoint"], b"")
        self.assertEqual(create["argc"], b"0")
        self.assertEqual(create["argv"], b"null")
        self.assertEqual(create["engine_options"], b"0,0")
        # Started at the default entry function: a null entry point, not a name.
        (run_call,) = events(lines, "engine.run")
        self.assertEqual(run_call["entry_point"], b"(null)")

        # The view is made for the client area, in physical pixels.
        (view,) = events(lines, "view_controller.create")
        self.assertEqual((int(view["width"]), int(view["height"])), client[2:])
        self.assertLess(client[2], 1280)

        # Registrars in table order, each export handed its own registrar.
        names = [text(f["name"]) for f in events(lines, "engine.registrar")]
        self.assertEqual(names, [name for name, _ in PLUGINS])
        registrar_of = {text(f["name"]): f["registrar"] for f in events(lines, "engine.registrar")}
        registered = [(text(f["export"]), f["registrar"]) for f in events(lines, "plugin.register")]
        expected = [(export, registrar_of[name]) for name, export in PLUGINS if export]
        self.assertEqual(registered, expected)
        sequence = [e for e, _ in lines if e in ("engine.registrar", "plugin.register")]
        sentry = names.index("SentryFlutterPlugin")
        self.assertEqual(sequence[2 * sentry - 1:2 * sentry + 2],
                         ["plugin.register", "engine.registrar", "engine.registrar"])

        # Plugins before the first frame; a redraw is forced and the frame follows.
        order = [index_of(lines, e) for e in (
            "engine.run", "view_controller.create", "plugin.register",
            "engine.set_next_frame_callback", "view_controller.force_redraw", "view.frame",
            "engine.next_frame_callback", "view_controller.destroy", "engine.shutdown")]
        self.assertEqual(order, sorted(order))
        self.assertEqual(events(lines, "plugin.show_window"), [])

    def test_plugins_register_in_the_sta_before_the_view_is_attached_and_focused(self):
        with harness.orvani() as run:
            info = run.wait_window()
            code = run.close()
            lines = run.trace()
        self.assertEqual(code, 0)
        window = int(info["hwnd"], 16)
        registrations = events(lines, "plugin.register")
        self.assertEqual(len(registrations), 14)
        for fields in registrations:
            library = text(fields["library"])
            # wWinMain entered the single-threaded apartment before the window.
            self.assertIn(fields["apartment"], (b"sta", b"mainsta"), library)
            # The view still hangs under the engine's message-only parent.
            self.assertNotEqual(int(fields["view_parent"], 16), window, library)
        # Attaching the view focuses it, after the last registration.
        names = [e for e, _ in lines]
        last_registration = len(names) - 1 - names[::-1].index("plugin.register")
        self.assertIn("view.focus", names[last_registration:])

    def test_arguments_reach_the_application_as_utf8_in_order(self):
        # "", non-ASCII, blanks, an unpaired surrogate, escaped quote, plain.
        tail = ('\\u0022\\u0022 "gr\\u00fc\\u00dfe \\u2603" "with  blanks" '
                'x\\uD800y "a\\\\\\"b" last')
        tail = tail.replace(" ", "\\u0020").replace('"', "\\u0022")
        with harness.orvani(launcher_tail=tail) as run:
            run.wait_window()
            code = run.close()
            lines = run.trace()
        self.assertEqual(code, 0)
        (create,) = events(lines, "engine.create")
        self.assertEqual(create["argc"], b"6")
        self.assertEqual(create["argv"], b"set")
        arguments = [bytes.fromhex(text(f["utf8_hex"])) for f in events(lines, "engine.argument")]
        self.assertEqual(arguments, [b"", "grüße ☃".encode(), b"with  blanks", b"", b'a\\"b',
                                     b"last"])

    def test_failed_view_ends_with_1_and_the_client_message(self):
        with harness.orvani(env={"ORVANI_STANDIN_FAIL_VIEW": "1"}) as run:
            code = run.finish()
            lines = run.trace()
            stderr = run.stderr.decode(errors="replace")
        self.assertEqual(code, 1)
        self.assertIn("Failed to create view controller.", stderr)
        self.assertEqual(len(events(lines, "view_controller.create_failed")), 1)
        self.assertEqual(events(lines, "plugin.register"), [])
        self.assertEqual(harness.winctl("info", WINDOW_CLASS)[0], 1)

    def test_demo_setting_lets_the_window_plugin_show_the_window(self):
        with harness.orvani(env={"ORVANI_DEMO_SHOW": "1"}) as run:
            info = run.wait_window(visible=True)
            lines = run.wait_trace(lambda ls: any(
                e == "view.paint" and f["visible"] == b"1" for e, f in ls))
            code = run.close()
        self.assertEqual(code, 0)
        self.assertEqual(info["visible"], "1")
        self.assertEqual(len(events(lines, "plugin.show_window")), 1)
        self.assertTrue(any(f["visible"] == b"1" for f in events(lines, "view.paint")))


class ConsoleDecision(unittest.TestCase):
    """The program keeps its parent's console, even under a debugger; without
    one it opens a console of its own only under a debugger, and then has the
    engine library rebind its output streams. Seen through what the stand-in
    engine records when it is created: the console's title and the debugger."""

    def test_console_follows_the_parent_and_the_debugger(self):
        rows = [
            # launcher options, console at engine creation, own console opened
            (["--console"], "parent", False),
            (["--console", "--debug"], "parent", False),
            (["--no-console"], "none", False),
            (["--no-console", "--debug"], "own", True),
        ]
        for options, console, opened in rows:
            with self.subTest(options=" ".join(options)):
                with harness.orvani(launcher_options=options) as run:
                    run.wait_window()
                    code = run.close()
                    lines = run.trace()
                self.assertEqual(code, 0)
                (create,) = events(lines, "engine.create")
                self.assertEqual(create["debugger"], b"1" if "--debug" in options else b"0")
                title = text(create["console"])
                if console == "parent":
                    self.assertEqual(title, LAUNCHER_CONSOLE_TITLE)
                elif console == "none":
                    self.assertEqual(title, "none")
                else:
                    self.assertNotIn(title, ("none", "unreadable", LAUNCHER_CONSOLE_TITLE))
                resyncs = [i for i, (e, _) in enumerate(lines)
                           if e == "engine.resync_output_streams"]
                self.assertEqual(len(resyncs), 1 if opened else 0)
                if opened:
                    self.assertLess(resyncs[0], index_of(lines, "engine.create"))


if __name__ == "__main__":
    harness.main()
