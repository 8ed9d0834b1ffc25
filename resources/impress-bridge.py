#!/usr/bin/python3
"""Answers the recorder's slide requests for a running LibreOffice Impress.

The recorder starts this program (with the system's python3, which has the
uno module) when it sends events to a LibreOffice process that accepts UNO
connections. It connects to that LibreOffice over UNO, listens on the
process's event endpoint and answers the requests in the manner of the
presentation application whose name the recorder gives LibreOffice: the slide
number of the running slide show, the slides' IDs, the shapes with their
types, placeholder kinds and texts, tables and the notes pages.

Each connection carries one event and its reply, both flattened descriptors
(every field a little-endian 32-bit word):
    type, kind (0 data, 1 list, 2 record, 3 event), then
    data: size and bytes; list and record: count and (key, descriptor) items;
    event: attribute count and items, parameter count and items,
preceded by the length of the flattened descriptor.

The program ends when its LibreOffice or the recorder ends, when the UNO
connection breaks, or on SIGTERM.
"""

import argparse
import os
import select
import signal
import socket
import stat
import struct
import sys
import time

MAX_MESSAGE = 16 << 20
MAX_NESTING = 64

DATA, LIST, RECORD, EVENT = 0, 1, 2, 3


def code(text):
    return struct.unpack(">I", text.encode("latin-1"))[0]


def code_text(value):
    return struct.pack(">I", value).decode("latin-1")


TYPE_LONG = code("long")
TYPE_SHORT = code("shor")
TYPE_BOOL = code("bool")
TYPE_ENUM = code("enum")
TYPE_TYPE = code("type")
TYPE_UTXT = code("utxt")
TYPE_OBJ = code("obj ")
KEY_DIRECT = code("----")
KEY_ERROR = code("errn")

ERR_NOT_HANDLED = -1708
ERR_NO_SUCH_OBJECT = -1728

WORD_ART_SHAPE = 0x008C000F
TABLE_SHAPE = 0x008C0012
OTHER_SHAPE = 0x008C0001
TITLE_PLACEHOLDER = 0x00DB0001
BODY_PLACEHOLDER = 0x00DB0002
SUBTITLE_PLACEHOLDER = 0x00DB0004


class Desc:
    """One descriptor: its type, kind, data bytes, items and attributes."""

    def __init__(self, type_, kind=DATA, data=b"", items=None, attributes=None):
        self.type = type_
        self.kind = kind
        self.data = data
        self.items = items if items is not None else []
        self.attributes = attributes if attributes is not None else []

    def get(self, key, attributes=False):
        for item_key, value in (self.attributes if attributes else self.items):
            if item_key == key:
                return value
        return None


class Malformed(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.offset = 0

    def word(self):
        if len(self.data) - self.offset < 4:
            raise Malformed()
        value = struct.unpack_from("<I", self.data, self.offset)[0]
        self.offset += 4
        return value

    def take(self, size):
        if len(self.data) - self.offset < size:
            raise Malformed()
        value = self.data[self.offset:self.offset + size]
        self.offset += size
        return value

    def items(self, depth):
        count = self.word()
        if count > (len(self.data) - self.offset) // 16:
            raise Malformed()
        return [(self.word(), self.value(depth + 1)) for _ in range(count)]

    def value(self, depth=0):
        if depth > MAX_NESTING:
            raise Malformed()
        type_ = self.word()
        kind = self.word()
        if kind == DATA:
            return Desc(type_, DATA, self.take(self.word()))
        if kind in (LIST, RECORD):
            return Desc(type_, kind, items=self.items(depth))
        if kind == EVENT:
            attributes = self.items(depth)
            return Desc(type_, EVENT, items=self.items(depth), attributes=attributes)
        raise Malformed()


def flatten(desc):
    out = [struct.pack("<II", desc.type, desc.kind)]

    def items(entries):
        out.append(struct.pack("<I", len(entries)))
        for key, value in entries:
            out.append(struct.pack("<I", key))
            out.append(flatten(value))

    if desc.kind == DATA:
        out.append(struct.pack("<I", len(desc.data)))
        out.append(desc.data)
    elif desc.kind in (LIST, RECORD):
        items(desc.items)
    else:
        items(desc.attributes)
        items(desc.items)
    return b"".join(out)


def code_of(desc):
    """A four-character code of an 'enum' or 'type' descriptor."""
    if desc is None or desc.kind != DATA or desc.type not in (TYPE_ENUM, TYPE_TYPE) or len(desc.data) != 4:
        raise Malformed()
    return struct.unpack("<I", desc.data)[0]


def number_of(desc):
    if desc is not None and desc.kind == DATA:
        if desc.type == TYPE_LONG and len(desc.data) == 4:
            return struct.unpack("<i", desc.data)[0]
        if desc.type == TYPE_SHORT and len(desc.data) == 2:
            return struct.unpack("<h", desc.data)[0]
    raise Malformed()


def specifier_path(specifier):
    """The object specifier as a root-first path, its numbers, and a range
    of characters (first, last) or None."""
    steps = []
    text_range = None
    depth = 0
    while specifier is not None and specifier.type == TYPE_OBJ and specifier.kind == RECORD:
        depth += 1
        if depth > MAX_NESTING:
            raise Malformed()
        form = code_text(code_of(specifier.get(code("form"))))
        want = code_text(code_of(specifier.get(code("want"))))
        seld = specifier.get(code("seld"))
        if form == "prop":
            steps.append(("prop:" + code_text(code_of(seld)), []))
        elif form in ("indx", "ID  "):
            steps.append(((form.strip() + ":") + want, [number_of(seld)]))
        elif form == "rang":
            if seld is None:
                raise Malformed()
            start = seld.get(code("star"))
            stop = seld.get(code("stop"))
            if start is None or stop is None:
                raise Malformed()
            text_range = (number_of(start.get(code("seld"))), number_of(stop.get(code("seld"))))
        elif form == "test":
            steps.append(("test:" + want, []))
        else:
            raise Malformed()
        specifier = specifier.get(code("from"))
    steps.reverse()
    return "/".join(step for step, _ in steps), [n for _, numbers in steps for n in numbers], text_range


def long_desc(value):
    return Desc(TYPE_LONG, DATA, struct.pack("<i", value))


def bool_desc(value):
    return Desc(TYPE_BOOL, DATA, b"\x01" if value else b"\x00")


def enum_desc(value):
    return Desc(TYPE_ENUM, DATA, struct.pack("<I", value))


def text_desc(text, text_range):
    if text_range is not None:
        first, last = text_range
        text = text[max(first, 1) - 1:max(last, 0)]
    return Desc(TYPE_UTXT, DATA, text.encode("utf-16-le"))


class NoSuchObject(Exception):
    pass


class Impress:
    """The presentation of a LibreOffice reached over UNO."""

    def __init__(self, connection):
        import uno  # the system python's UNO binding
        self.uno = uno
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        self.context = resolver.resolve("uno:" + connection + ";urp;StarOffice.ComponentContext")
        self.desktop = self.context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop",
                                                                             self.context)

    def version(self):
        from com.sun.star.beans import PropertyValue
        provider = self.context.ServiceManager.createInstanceWithContext(
            "com.sun.star.configuration.ConfigurationProvider", self.context)
        node = PropertyValue()
        node.Name = "nodepath"
        node.Value = "/org.openoffice.Setup/Product"
        access = provider.createInstanceWithArguments("com.sun.star.configuration.ConfigurationAccess", (node,))
        return str(access.getByName("ooSetupVersion"))

    def presentations(self):
        found = []
        components = self.desktop.getComponents().createEnumeration()
        while components.hasMoreElements():
            component = components.nextElement()
            if hasattr(component, "getPresentation") and hasattr(component, "getDrawPages"):
                found.append(component)
        return found

    def running_controller(self):
        for document in self.presentations():
            controller = document.getPresentation().getController()
            if controller is not None and controller.isRunning():
                return document, controller
        return None, None

    def active_presentation(self):
        """The presentation whose slide show runs, else the current one."""
        document, _ = self.running_controller()
        if document is not None:
            return document
        current = self.desktop.getCurrentComponent()
        if current is not None and hasattr(current, "getPresentation"):
            return current
        raise NoSuchObject()

    def current_slide_number(self):
        _, controller = self.running_controller()
        index = controller.getCurrentSlideIndex() if controller is not None else -1
        if index < 0:
            raise NoSuchObject()
        return index + 1

    def slide(self, number):
        pages = self.active_presentation().getDrawPages()
        if number < 1 or number > pages.getCount():
            raise NoSuchObject()
        return pages.getByIndex(number - 1)

    @staticmethod
    def element(container, index):
        if index < 1 or index > container.getCount():
            raise NoSuchObject()
        return container.getByIndex(index - 1)

    @staticmethod
    def is_table(shape):
        return shape.getShapeType() == "com.sun.star.drawing.TableShape"

    @staticmethod
    def is_word_art(shape):
        if shape.getShapeType() != "com.sun.star.drawing.CustomShape":
            return False
        try:
            for entry in shape.getPropertyValue("CustomShapeGeometry"):
                if entry.Name == "TextPath":
                    for part in entry.Value:
                        if part.Name == "TextPath" and part.Value:
                            return True
        except Exception:
            return False
        return False

    @staticmethod
    def text_of(shape):
        if not hasattr(shape, "getString"):
            raise NoSuchObject()
        return shape.getString()

    @staticmethod
    def placeholder_of(shape):
        kind = shape.getShapeType()
        if kind == "com.sun.star.presentation.TitleTextShape":
            return TITLE_PLACEHOLDER
        if kind == "com.sun.star.presentation.SubtitleShape":
            return SUBTITLE_PLACEHOLDER
        if hasattr(shape, "getString"):
            return BODY_PLACEHOLDER
        raise NoSuchObject()

    def cell(self, shape, row, column):
        if not self.is_table(shape):
            raise NoSuchObject()
        table = shape.getPropertyValue("Model")
        if row < 1 or row > table.getRows().getCount() or column < 1 or column > table.getColumns().getCount():
            raise NoSuchObject()
        return table.getCellByPosition(column - 1, row - 1).getString()

    def answer(self, path, numbers, text_range, count):
        """The direct object of the reply to one request."""
        if path == "prop:vers":
            return text_desc(self.version(), text_range)
        if path == "prop:AAPr/prop:pSSw/prop:PSSv/prop:ScSp":
            return long_desc(self.current_slide_number())
        if not path.startswith("prop:AAPr/indx:pSLD") or not numbers:
            raise NoSuchObject()
        slide = self.slide(numbers[0])
        rest = path[len("prop:AAPr/indx:pSLD"):]
        if count:
            if rest == "":
                return long_desc(slide.getCount())
            if rest == "/prop:sNsP":
                return long_desc(slide.getNotesPage().getCount())
            raise NoSuchObject()
        if rest == "/prop:SlID":
            # Pages have no numeric ID of their own; their number serves.
            return long_desc(numbers[0])
        if rest.startswith("/prop:sNsP/indx:pShp/") and len(numbers) == 2:
            shape = self.element(slide.getNotesPage(), numbers[1])
            prop = rest[len("/prop:sNsP/indx:pShp/"):]
            if prop == "prop:TxTF/prop:TFht":
                return bool_desc(shape.getShapeType() == "com.sun.star.presentation.NotesShape"
                                 and bool(self.text_of(shape)))
            if prop == "prop:TxTF/prop:TObj/prop:pTdT":
                return text_desc(self.text_of(shape), text_range)
            raise NoSuchObject()
        prop = None
        for step in ("/indx:pShp/", "/indx:cD05/"):
            if rest.startswith(step):
                prop = rest[len(step):]
        if prop is None or len(numbers) < 2:
            raise NoSuchObject()
        shape = self.element(slide, numbers[1])
        if prop == "prop:sShT":
            if self.is_table(shape):
                return enum_desc(TABLE_SHAPE)
            return enum_desc(WORD_ART_SHAPE if self.is_word_art(shape) else OTHER_SHAPE)
        if prop == "prop:TxTF/prop:TFht":
            return bool_desc(hasattr(shape, "getString") and not self.is_table(shape) and bool(shape.getString()))
        if prop == "prop:PHtY":
            return enum_desc(self.placeholder_of(shape))
        if prop == "prop:TxTF/prop:TObj/prop:pTdT" or prop == "prop:DTeF/prop:TEtx":
            if self.is_table(shape):
                raise NoSuchObject()
            return text_desc(self.text_of(shape), text_range)
        if prop in ("prop:NRws", "prop:NCms"):
            if not self.is_table(shape):
                raise NoSuchObject()
            table = shape.getPropertyValue("Model")
            return long_desc((table.getRows() if prop == "prop:NRws" else table.getColumns()).getCount())
        cell_path = "prop:PTbO/indx:crow/indx:ccel/prop:pShp/prop:TxTF/"
        if prop.startswith(cell_path) and len(numbers) == 4:
            text = self.cell(shape, numbers[2], numbers[3])
            if prop[len(cell_path):] == "prop:TFht":
                return bool_desc(bool(text))
            if prop[len(cell_path):] == "prop:TObj/prop:pTdT":
                return text_desc(text, text_range)
        raise NoSuchObject()


def reply_to(event, impress):
    """The reply event: the answer in its direct object, or an error number."""
    return_id = event.get(code("rtid"), attributes=True)
    transaction = event.get(code("tran"), attributes=True)
    attributes = [
        (code("evcl"), Desc(TYPE_TYPE, DATA, struct.pack("<I", code("aevt")))),
        (code("evid"), Desc(TYPE_TYPE, DATA, struct.pack("<I", code("ansr")))),
        (code("rtid"), return_id if return_id is not None else Desc(TYPE_SHORT, DATA, b"\0\0")),
        (code("tran"), transaction if transaction is not None else long_desc(0)),
    ]
    reply = Desc(code("aevt"), EVENT, attributes=attributes)
    try:
        event_class = code_of(event.get(code("evcl"), attributes=True))
        event_id = code_of(event.get(code("evid"), attributes=True))
        if event_class != code("core") or event_id not in (code("getd"), code("cnte")):
            raise NoSuchObject()
        count = event_id == code("cnte")
        if count:
            kind = event.get(code("kocl"))
            if kind is None or code_of(kind) != code("pShp"):
                raise NoSuchObject()
        path, numbers, text_range = specifier_path(event.get(KEY_DIRECT))
        reply.items.append((KEY_DIRECT, impress.answer(path, numbers, text_range, count)))
    except Exception as error:
        if broken(error):
            raise
        # No such object, a request of another kind, or a UNO call that
        # failed: the reply says so.
        reply.items.append((KEY_ERROR, long_desc(ERR_NO_SUCH_OBJECT)))
    return reply


def broken(error):
    """Whether the UNO connection to LibreOffice is gone."""
    return type(error).__name__ == "DisposedException"


def receive(connection, deadline):
    def exactly(size):
        data = b""
        while len(data) < size:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            connection.settimeout(left)
            chunk = connection.recv(size - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    header = exactly(4)
    if header is None:
        return None
    length = struct.unpack("<I", header)[0]
    if length > MAX_MESSAGE:
        return None
    return exactly(length)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def serve(args, impress):
    if os.path.lexists(args.endpoint):
        if not stat.S_ISSOCK(os.lstat(args.endpoint).st_mode):
            print("impress-bridge: %s exists and is no socket" % args.endpoint, file=sys.stderr)
            return 1
        os.unlink(args.endpoint)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.endpoint)
    listener.listen(16)
    try:
        while alive(args.pid) and os.getppid() == args.parent:
            ready, _, _ = select.select([listener], [], [], 0.5)
            if not ready:
                continue
            connection, _ = listener.accept()
            with connection:
                try:
                    body = receive(connection, time.monotonic() + 2.0)
                    if body is None:
                        continue
                    reader = Reader(body)
                    event = reader.value()
                    if reader.offset != len(body) or event.kind != EVENT:
                        continue
                    reply = flatten(reply_to(event, impress))
                    connection.settimeout(2.0)
                    connection.sendall(struct.pack("<I", len(reply)) + reply)
                except (Malformed, OSError):
                    continue
                except Exception as error:
                    if broken(error):
                        return 0
                    raise
    finally:
        listener.close()
        try:
            os.unlink(args.endpoint)
        except OSError:
            pass
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid", type=int, required=True, help="the LibreOffice process")
    parser.add_argument("--endpoint", required=True, help="the socket to listen on")
    parser.add_argument("--connect", required=True, help="the UNO connection, e.g. pipe,name=NAME")
    parser.add_argument("--parent", type=int, required=True, help="the recorder's process id")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    # LibreOffice may still be starting: try to connect for a while.
    impress = None
    deadline = time.monotonic() + 60.0
    while impress is None:
        if not alive(args.pid) or os.getppid() != args.parent or time.monotonic() > deadline:
            return 1
        try:
            impress = Impress(args.connect)
        except ImportError:
            print("impress-bridge: the python3 uno module is missing (python3-uno)", file=sys.stderr)
            return 1
        except Exception:
            time.sleep(0.5)
    return serve(args, impress)


if __name__ == "__main__":
    sys.exit(main())
