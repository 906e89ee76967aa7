"""The boot language on Linux: the primary language of the user's messages locale when it is
Persian, English or Arabic, else empty; the main window's page sees it as __VT_BOOT_LANG."""

import harness


class BootLanguage(harness.TestCase):
    def test_locale_gives_the_boot_language(self):
        cases = [
            ({"LANG": "fa_IR.UTF-8"}, "fa"),
            ({"LANG": "ar_EG.UTF-8"}, "ar"),
            ({"LANG": "de_DE.UTF-8"}, ""),
            ({"LANG": "C.UTF-8"}, ""),
            ({"LANG": "de_DE.UTF-8", "LC_MESSAGES": "en_GB.UTF-8"}, "en"),
            ({"LANG": "en_US.UTF-8", "LC_ALL": "fa_IR.UTF-8"}, "fa"),
        ]
        for env, lang in cases:
            with self.subTest(env=env):
                mark = self.platform.last_report_id()
                shell = harness.start_shell(env=env)
                load = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, after=mark)
                self.assertEqual(load["values"]["__VT_BOOT_LANG"], lang)
                shell.stop()
