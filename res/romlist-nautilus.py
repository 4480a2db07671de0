# SPDX-License-Identifier: Apache-2.0
"""GNOME Files' romlist actions (share/nautilus-python/extensions/romlist.py,
loaded by nautilus-python): Build ROM list, Build ROM lists in this folder
and every folder below, and Undo the last ROM list changes, which asks
first, on the selected folders and on the background of the folder shown.
Each runs what Dolphin's and Nemo's actions run; romlist tells what it did
in its own boxes."""
from gi.repository import GLib, GObject, Nautilus

# Filled in by the install: where it put libexec/romlist/ask-undo.
ASK_UNDO = "@ROMLIST_ASK_UNDO@"
# In the order the menu lists them: Build first. The undo takes one folder.
ACTIONS = (
    ("Build", "Build ROM list", ["romlist", "--companions", "--"]),
    ("BuildBelow", "Build ROM lists in this folder and every folder below",
     ["romlist", "--companions", "--recursive", "--"]),
    ("Undo", "Undo the last ROM list changes", [ASK_UNDO]),
)


def local_folder(item):
    """The path of item when it is a folder of this computer's, else None."""
    if item.get_uri_scheme() != "file" or not item.is_directory():
        return None
    return item.get_location().get_path()


def run(_item, argv):
    # GLib reaps the child: GNOME Files does not wait for romlist.
    GLib.spawn_async(argv, flags=GLib.SpawnFlags.SEARCH_PATH)


def menu_items(where, folders):
    items = []
    for name, label, command in ACTIONS:
        if command[0] == ASK_UNDO and len(folders) != 1:
            continue
        item = Nautilus.MenuItem(name=f"Romlist{where}::{name}", label=label, icon="romlist")
        item.connect("activate", run, command + folders)
        items.append(item)
    return items


class RomlistActions(GObject.GObject, Nautilus.MenuProvider):
    # GNOME Files 43 and later pass the files alone; earlier ones the window
    # first.
    def get_file_items(self, *arguments):
        folders = [local_folder(item) for item in arguments[-1]]
        if not folders or None in folders:
            return []
        return menu_items("Selection", folders)

    def get_background_items(self, *arguments):
        folder = local_folder(arguments[-1])
        return menu_items("Background", [folder]) if folder else []
