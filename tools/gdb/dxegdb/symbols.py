"""Finding the file that holds an image's debug information.

An image in memory names its file in its CodeView record (the PDB name the
linker wrote); a loaded-image protocol may name it in its file path. Either
name is looked for as it stands and in the folders of a search path; a
file is taken only when its headers agree with the image in memory (the
same link: machine, entry point, time stamp, size, checksum and CodeView
identity). An image that names no file is matched against every image file
of the search path by those headers alone.
"""

import os

from . import pe

IMAGE_SUFFIXES = (".efi", ".dll", ".debug", ".pe")
MAX_FILES_PER_FOLDER = 20000


def matches(memory_image, file_image):
    """True when `file_image` (headers of a file) is the file of
    `memory_image` (headers read in memory). A TE image in memory has lost
    its PE headers: its machine, entry point and CodeView identity must
    agree, and the file must carry a CodeView record so that the identity
    says something."""
    if memory_image.is_te and not file_image.is_te:
        if memory_image.codeview is None or file_image.codeview is None:
            return False
        return (memory_image.machine == file_image.machine and memory_image.entry_rva == file_image.entry_rva
                and memory_image.codeview.identity == file_image.codeview.identity)
    return memory_image.identity() == file_image.identity()


def _candidate_names(name):
    """File names to look for, for a PDB or file name: the name, and the
    same stem with each image suffix (a PDB name of Foo.pdb is Foo.efi)."""
    base = name.replace("\\", "/").rsplit("/", 1)[-1]
    if not base:
        return []
    stem = base.rsplit(".", 1)[0] if "." in base else base
    names = [base]
    for suffix in IMAGE_SUFFIXES:
        if stem + suffix not in names:
            names.append(stem + suffix)
    return names


class SearchPath:
    """Folders searched, each with every folder below it. The listing of
    each folder is made once and kept until `forget()`."""

    def __init__(self, folders):
        self.folders = [f for f in folders if f]
        self._by_name = None
        self._headers = {}

    def forget(self):
        self._by_name = None
        self._headers = {}

    def _index(self):
        if self._by_name is None:
            self._by_name = {}
            for folder in self.folders:
                seen = 0
                for root, dirs, files in os.walk(folder):
                    dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                    for f in files:
                        self._by_name.setdefault(f, []).append(os.path.join(root, f))
                    seen += len(files)
                    if seen > MAX_FILES_PER_FOLDER:
                        break
        return self._by_name

    def headers(self, path):
        """The headers of the file at `path`, or the reason they cannot be
        read (kept, so that each file is read once)."""
        try:
            stamp = os.stat(path).st_mtime_ns
        except OSError as error:
            return None, str(error)
        cached = self._headers.get(path)
        if cached is not None and cached[0] == stamp:
            return cached[1], cached[2]
        try:
            image, reason = pe.parse_file(path), None
        except (OSError, pe.ImageError) as error:
            image, reason = None, str(error)
        self._headers[path] = (stamp, image, reason)
        return image, reason

    def find(self, memory_image, names):
        """(path, None) of the file whose headers match `memory_image`,
        trying `names` (a PDB name first, then a file-path name) as they
        stand and then in the search path; without names, every image file
        of the search path. (None, reason) when there is none."""
        tried = []
        for name in names:
            if os.path.isabs(name) and os.path.isfile(name):
                tried.append(name)
        for name in names:
            for candidate in _candidate_names(name):
                for path in self._index().get(candidate, []):
                    if path not in tried:
                        tried.append(path)
        if not names:
            for file_name, paths in sorted(self._index().items()):
                if file_name.lower().endswith(IMAGE_SUFFIXES):
                    tried.extend(p for p in paths if p not in tried)
        stale = []
        found = []
        for path in tried:
            image, _ = self.headers(path)
            if image is None:
                continue
            if matches(memory_image, image):
                if names:
                    return path, None
                found.append(path)
            else:
                stale.append(path)
        if found:
            # Headers alone can agree by chance (two images linked in the same
            # second): a match is taken only when every match is the same file.
            if len({_contents(path) for path in found}) == 1:
                return found[0], None
            return None, "its headers match more than one file (%s)" % ", ".join(found)
        if stale and names:
            return None, "%s does not match the image in memory (built again since it was loaded?)" % stale[0]
        if names:
            where = ", ".join(self.folders) if self.folders else "no folders (set dxe-search-path)"
            return None, "no file for %s (searched %s)" % (names[0], where)
        return None, "it names no file and no image file in the search path matches it"


def _contents(path):
    with open(path, "rb") as f:
        return f.read()
