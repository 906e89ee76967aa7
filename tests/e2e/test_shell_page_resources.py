"""Images, menus and pop-ups that a page makes belong to its document, stay within bounds, and
reach no file of the user: tried from a page on another subdomain of the platform."""

import base64
import json
import os
import struct
import time
import zlib

import harness

FOREIGN = "https://other.velto.io/foreign"
OUTSIDE = "cannot read the image: the path is outside the folders this application reads images from"
TOO_LARGE = "the image is too large: at most 16 MiB of pixels once decoded"
TOO_MANY_IMAGES = "too many images: a page may hold 64 MiB of pixels"
NO_IMAGE = "no image with this id"
NO_MENU = "no menu or menu item with this id"
NO_MODIFIER = "invalid accelerator `%s`: a shortcut needs Control, Alt or Super"
OWN_WINDOW = "a page may install menus and pop-ups on its own window only"
TOO_LARGE_TREE = "the item's menu tree is too deep or too large: at most 64 levels and 100000 items"
TOO_MANY_ITEMS = "too many menu items: a page may hold 20000 items and places in menus"


def panel(path):
    return "https://%s%s" % (harness.PANEL_HOST, path)


def png(width, height, gray=False, fill=0):
    """A PNG of one colour, made row by row: megapixels in a few kilobytes."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    row = b"\0" + bytes([fill]) * (width * (1 if gray else 4))
    z = zlib.compressobj(9)
    data = b"".join(z.compress(row) for _ in range(height)) + z.flush()
    header = struct.pack(">IIBBBBB", width, height, 8, 0 if gray else 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


# The page's own helpers: settled calls, and images fetched from its host as byte arrays.
HELPERS = """
    const settle = (p) => p.then((v) => v, (e) => "E:" + String(e));
    const call = (cmd, args) => settle(__WEFT__.core.invoke(cmd, args));
    const fetched = async (path) => Array.from(new Uint8Array(await (await fetch(path)).arrayBuffer()));
"""


class PageResources(harness.TestCase):
    def open_panel(self):
        shell = harness.start_shell()
        page = self.platform.wait_page(lambda r: r["url"] == harness.PANEL_URL, timeout=60)
        self.main_win = shell.window()
        return shell, page

    def visit(self, page, url):
        mark = self.platform.last_report_id()
        self.platform.run_js(page, "setTimeout(() => { location.href = %s; }, 20); return true;" % json.dumps(url))
        return self.platform.wait_page(lambda r: r["url"] == url, after=mark, timeout=30)

    def js(self, page, code, timeout=60):
        return self.platform.run_js(page, HELPERS + code, timeout=timeout)

    def open_extra(self, main, label, url):
        mark = self.platform.last_report_id()
        r = self.platform.invoke(main, "velto_open_window", {"label": label, "title": label, "url": url})
        self.assertEqual(r, {"ok": True, "value": None})
        return self.platform.wait_page(lambda r: r["url"] == url, after=mark, timeout=30)

    def type_into_panel(self, shell, main, keys):
        """Focuses a fresh input of the panel and types: text, then ctrl+a and "X"."""
        self.platform.run_js(main, """
            document.querySelectorAll("input#typed").forEach((e) => e.remove());
            const input = document.createElement("input");
            input.id = "typed";
            document.body.prepend(input);
            input.focus();
            return true;""")
        win = self.main_win
        win.activate()
        harness.wait_for(win.focused, 10, what="panel focused")
        harness.x11("xdotool", "type", "--delay", "30", keys)
        harness.x11("xdotool", "key", "--clearmodifiers", "ctrl+a")
        harness.x11("xdotool", "type", "X")
        time.sleep(0.5)
        return self.platform.run_js(main, "return document.getElementById('typed').value")

    def test_image_files_are_refused_alike_before_they_are_touched(self):
        home = os.environ["HOME"]
        os.makedirs(os.path.join(home, "Pictures"), exist_ok=True)
        os.makedirs(os.path.join(home, ".ssh"), exist_ok=True)
        secret = os.path.join(home, "Pictures", "secret.png")
        with open(secret, "wb") as f:
            f.write(png(4, 4))
        with open(os.path.join(home, ".ssh", "id_ed25519"), "w") as f:
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----\n")
        # A reader of a FIFO waits for a writer: a path that is opened at all holds the shell.
        fifo = os.path.join(home, "Pictures", "fifo.png")
        os.mkfifo(fifo)
        shell, main = self.open_panel()
        paths = [secret, os.path.join(home, ".ssh", "id_ed25519"), os.path.join(home, "missing.png"),
                 "/etc/shadow", "/etc/passwd", fifo, "Pictures/secret.png", "", "/"]
        for url in (FOREIGN, harness.PANEL_URL):
            page = self.visit(main, url)
            got = self.js(page, """
                const out = [];
                for (const path of %s) out.push(await call("@image/create_from_file", {path}));
                return out;""" % json.dumps(paths))
            self.assertEqual(got, ["E:" + OUTSIDE] * len(paths), url)
            main = page
        self.assertTrue(shell.alive())

    def test_images_are_bounded_per_image_and_per_page(self):
        self.platform.route("/huge.png", body_b64=base64.b64encode(png(8192, 8192, gray=True)).decode(),
                            content_type="image/png")
        self.platform.route("/big.png", body_b64=base64.b64encode(png(2048, 2048, fill=255)).decode(),
                            content_type="image/png")
        self.platform.route("/taller.png", body_b64=base64.b64encode(png(2048, 2049)).decode(),
                            content_type="image/png")
        shell, main = self.open_panel()
        page = self.visit(main, FOREIGN)
        self.js(page, "window.huge = await fetched('/huge.png'); return window.huge.length")
        got, peak = harness.peak_growth(shell.pid, lambda: self.js(page, """
                const out = [];
                for (let i = 0; i < 4; i++) out.push(await call("@image/create_from_bytes", {bytes: window.huge}));
                out.push(await call("@image/create_from_rgba", {rgba: [0, 0, 0, 0], width: 4096, height: 4097}));
                return out;"""))
        self.assertEqual(got, ["E:" + TOO_LARGE] * 5)
        self.assertLess(peak, 128 * 1024, "peak grew by %d KiB" % peak)

        # 16 MiB an image, 64 MiB a page: the fifth is refused until one is closed.
        got = self.js(page, """
            const big = await fetched('/big.png');
            const out = {taller: await call("@image/create_from_bytes", {bytes: await fetched('/taller.png')})};
            out.rids = [];
            for (let i = 0; i < 5; i++) out.rids.push(await call("@image/create_from_bytes", {bytes: big}));
            out.closed = await call("@resources/close_handle", {rid: out.rids[0]});
            out.again = typeof await call("@image/create_from_bytes", {bytes: big});
            out.size = await call("@image/read_size", {rid: out.rids[1]});
            window.rid = out.rids[1];
            return out;""")
        self.assertEqual(got["taller"], "E:" + TOO_LARGE)
        self.assertEqual([type(r) for r in got["rids"]], [int] * 4 + [str])
        self.assertEqual(got["rids"][4], "E:" + TOO_MANY_IMAGES)
        self.assertEqual((got["closed"], got["again"]), (None, "number"))
        self.assertEqual(got["size"], {"width": 2048, "height": 2048})

        # Reading one 16 MiB image back costs a few times the image (the answer crosses as
        # base64), not thirty (a parsed array and its JSON text).
        got, peak = harness.peak_growth(shell.pid, lambda: self.js(page, """
                const px = await call("@image/read_pixels", {rid: window.rid});
                return [px.length, px[0], px[px.length - 1]];"""))
        self.assertEqual(got, [2048 * 2048 * 4, 255, 255])
        self.assertLess(peak, 8 * 16 * 1024, "peak grew by %d KiB" % peak)
        self.assertTrue(shell.alive())

    def test_resources_belong_to_the_document_that_made_them(self):
        shell, main = self.open_panel()
        made = self.js(main, """
            const image = await call("@image/create_from_rgba", {rgba: [1, 2, 3, 4], width: 1, height: 1});
            const menu = await call("@menu/create_menu", {options: {text: "panel", items: [{id: "p", text: "P"}]}});
            return {image, menu: menu.rid};""")
        # Another window of the panel host, moved on to a foreign page, sees none of the panel's.
        extra = self.open_extra(main, "private-1", panel("/app/mirel-desk/p"))
        extra = self.visit(extra, FOREIGN)
        probe = """
            return [await call("@image/read_pixels", {rid: %(image)d}),
                    await call("@image/read_size", {rid: %(image)d}),
                    await call("@menu/get_text", {rid: %(menu)d}),
                    await call("@menu/list_items", {rid: %(menu)d}),
                    await call("@menu/set_text", {rid: %(menu)d, text: "taken"}),
                    await call("@menu/set_item_icon", {rid: %(menu)d, icon: %(image)d}),
                    await call("@resources/close_handle", {rid: %(image)d}),
                    await call("@resources/close_handle", {rid: %(menu)d})];""" % made
        refused = ["E:" + NO_IMAGE, "E:" + NO_IMAGE, "E:" + NO_MENU, "E:" + NO_MENU, "E:" + NO_MENU, "E:" + NO_MENU,
                   None, None]
        self.assertEqual(self.js(extra, probe), refused)
        # The panel still has both, untouched.
        self.assertEqual(self.js(main, """
            return [await call("@image/read_pixels", {rid: %(image)d}), await call("@menu/get_text", {rid: %(menu)d})];"""
                             % made), [[1, 2, 3, 4], "panel"])
        # The same window, moved on: the panel's document and what it made are gone.
        page = self.visit(main, FOREIGN)
        self.assertEqual(self.js(page, probe), refused)
        page = self.visit(page, harness.PANEL_URL)
        self.assertEqual(self.js(page, probe), refused)

    def test_menus_and_their_keys_belong_to_the_document_that_made_them(self):
        shell, main = self.open_panel()
        height = self.platform.run_js(main, "return innerHeight")
        extra = self.open_extra(main, "private-1", panel("/app/mirel-desk/p"))
        extra = self.visit(extra, FOREIGN)
        got = self.js(extra, """
            window.got = [];
            await __WEFT__.event.listen("weft://menu", (e) => window.got.push(e.payload.id));
            const item = (key) => ({id: "acc-" + key, text: key, accelerator: key});
            const out = {};
            for (const key of ["h", "e", "F5", "<Shift>l"])
              out[key] = await call("@menu/create_menu", {options: {items: [{kind: "submenu", text: "K", items: [item(key)]}]}});
            const menu = await call("@menu/create_menu", {options: {items: [{kind: "submenu", text: "K",
                                      items: [item("<Control>v"), item("<Alt>h"), {id: "plain", text: "plain"}]}]}});
            const ok = await call("@menu/get_item", {rid: menu.rid, id: "plain"});
            out.set_plain = await call("@menu/set_accelerator", {rid: ok.rid, accelerator: "o"});
            out.on_main = await call("@menu/install_window_menu", {rid: menu.rid, label: "main"});
            out.pop_up_main = await call("@menu/pop_up", {rid: menu.rid, label: "main"});
            const def = await call("@menu/create_default_menu", {});
            out.app_menu = await call("@menu/install_app_menu", {rid: def.rid});
            out.own = await call("@menu/install_window_menu", {rid: menu.rid});
            out.own_labelled = await call("@menu/install_window_menu", {rid: menu.rid, label: "private-1"});
            return out;""")
        self.assertEqual(got, {
            "h": "E:" + NO_MODIFIER % "h", "e": "E:" + NO_MODIFIER % "e", "F5": "E:" + NO_MODIFIER % "F5",
            "<Shift>l": "E:" + NO_MODIFIER % "<Shift>l", "set_plain": "E:" + NO_MODIFIER % "o",
            "on_main": "E:" + OWN_WINDOW, "pop_up_main": "E:" + OWN_WINDOW,
            "app_menu": None, "own": {"rid": got["own"]["rid"], "id": got["own"]["id"], "kind": "menu"},
            "own_labelled": got["own_labelled"]})
        self.assertIsInstance(got["own_labelled"], dict)
        # The panel's window has no menu bar, and its keys reach its input.
        time.sleep(1)
        self.assertEqual(self.platform.run_js(main, "return innerHeight"), height)
        self.assertEqual(self.type_into_panel(shell, main, "hello"), "X")
        self.assertEqual(self.js(extra, "return window.got"), [])
        # Its own window's shortcut reaches it, and only it.
        self.platform.run_js(main, """window.got = [];
            await __WEFT__.event.listen("weft://menu", (e) => window.got.push(e.payload.id)); return 1""")
        harness.wait_window(pid=shell.pid, title="private-1").key("ctrl+v")
        harness.wait_for(lambda: self.js(extra, "return window.got") == ["acc-<Control>v"], 10, what="own shortcut")
        self.assertEqual(self.platform.run_js(main, "return window.got"), [])

        # In one window: a foreign page's menus, shortcuts and app menu go when the panel comes.
        page = self.visit(main, FOREIGN)
        got = self.js(page, """
            const def = await call("@menu/create_default_menu", {});
            await call("@menu/install_app_menu", {rid: def.rid});
            const menu = await call("@menu/create_menu", {options: {items: [{kind: "submenu", text: "K",
                                      items: [{id: "acc-e", text: "e", accelerator: "<Control>e"}]}]}});
            await call("@menu/install_window_menu", {rid: menu.rid});
            await new Promise((r) => setTimeout(r, 500));
            return innerHeight;""")
        self.assertLess(got, height)
        main = self.visit(page, harness.PANEL_URL)
        harness.wait_for(lambda: self.platform.run_js(main, "return innerHeight") == height, 10, what="no menu bar")
        self.platform.run_js(main, """window.got = [];
            await __WEFT__.event.listen("weft://menu", (e) => window.got.push(e.payload.id)); return 1""")
        harness.x11("xdotool", "key", "--clearmodifiers", "ctrl+e")
        self.assertEqual(self.type_into_panel(shell, main, "hello"), "X")
        self.assertEqual(self.platform.run_js(main, "return window.got"), [])
        # A window made later has no menu bar either.
        later = self.open_extra(main, "private-2", panel("/app/mirel-desk/later"))
        harness.wait_window(pid=shell.pid, title="private-2")
        self.assertEqual(self.platform.run_js(later, "return outerHeight - innerHeight"), 0)

    def test_menu_items_changes_and_pop_ups_are_bounded(self):
        shell, main = self.open_panel()
        page = self.visit(main, FOREIGN)
        # Refused before an item is made; up to the bound, an item and its place count one each.
        got = self.js(page, """
            const out = [];
            for (let i = 0; i < 4; i++)
              out.push(await call("@menu/create_menu", {options: {items: Array(500000).fill({text: "x"})}}));
            const thousand = () => call("@menu/create_menu", {options: {items: Array(1000).fill({text: "x"})}});
            let taken = 0;
            while (typeof (await thousand()) === "object") taken++;
            out.push(taken);
            const one = await call("@menu/create_menu", {kind: "submenu", options: {text: "one"}});
            out.push(await call("@menu/append_items", {rid: one.rid, items: Array(2000).fill({text: "y"})}));
            return out;""", timeout=120)
        self.assertEqual(got, ["E:" + TOO_MANY_ITEMS] * 4 + [9, "E:" + TOO_MANY_ITEMS])

        # Each level holds the one below twice: 2^16 items to show from 18 resources. A rename
        # rebuilds what is shown, within the bound of one change (before: minutes per rename).
        page = self.visit(page, FOREIGN + "?doubling")
        got = self.js(page, """
            const sub = async () => (await call("@menu/create_menu", {kind: "submenu", options: {text: "s"}})).rid;
            const doubling = async (levels) => {
              const bottom = await sub();
              await call("@menu/append_items", {rid: bottom, items: [{id: "leaf", text: "leaf"}]});
              let inner = bottom;
              for (let i = 0; i < levels; i++) {
                const next = await sub();
                await call("@menu/append_items", {rid: next, items: [inner, inner]});
                inner = next;
              }
              return inner;
            };
            const inner = await doubling(16);
            const top = await call("@menu/create_menu", {options: {items: [inner]}});
            const out = [await call("@menu/install_window_menu", {rid: top.rid})];
            const leaf = await call("@menu/get_item", {rid: top.rid, id: "leaf"});
            for (let i = 0; i < 5; i++) out.push(await call("@menu/set_text", {rid: leaf.rid, text: "leaf " + i}));
            // Trees added in one change share one walk: one tree of 2^15 items many times is
            // looked at once, three such trees are past the bound.
            const trees = [await doubling(15), await doubling(15), await doubling(15)];
            out.push(await call("@menu/append_items", {rid: await sub(), items: Array(5000).fill(trees[0])}));
            out.push(await call("@menu/append_items", {rid: await sub(), items: trees}));
            return out;""", timeout=90)
        self.assertEqual(got, [None] * 7 + ["E:" + TOO_LARGE_TREE])

        # One pop-up at a time: each replaces the one before, and the X windows are given back.
        def x_windows():
            return harness.x11("xwininfo", "-root", "-children").count("\n     0x")
        windows_before = x_windows()
        got = self.js(page, """
            const menu = await call("@menu/create_menu", {options: {items: [{id: "a", text: "A"}, {id: "b", text: "B"}]}});
            const out = [];
            for (let i = 0; i < 300; i++) out.push(await call("@menu/pop_up", {rid: menu.rid, x: 10 + i % 50, y: 10}));
            return out.filter((v) => v !== null);""", timeout=120)
        self.assertEqual(got, [])
        time.sleep(1)
        grown = x_windows() - windows_before
        self.assertLess(grown, 10, "%d more X windows" % grown)
        # The pop-up goes with its document: keys reach the panel again.
        main = self.visit(page, harness.PANEL_URL)
        self.assertEqual(self.type_into_panel(shell, main, "hello"), "X")
        self.assertLess(x_windows() - windows_before, 10)
        self.assertTrue(shell.alive())


if __name__ == "__main__":
    import unittest
    unittest.main()
