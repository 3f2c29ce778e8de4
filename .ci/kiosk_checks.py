"""The kiosk's checks by keys, shared by the tests that boot it: .ci/kiosk-in-vm (a Debian
machine with the packages installed) and .ci/kiosk-image-in-vm (the disk image as shipped).
Each test brings a machine that takes keys (qemu's sendkey) and gives a look at tty1's screen;
the checks here press the keys and judge the looks: the dialogue, the keys each stage takes
and ignores, the console, reboot and power keys, hostile sequences, keys between queries, a
walked-away query. Never a login prompt, a shell, another console, a blank or frozen screen,
a reboot or a power-off.
"""
import re
import threading
import time

GREETING = "Welcome to 30th Anniversary of MIRVALE! Check Events by Department: "
SCHOOL = "Select the school: 1. School of Engineering; 2. School of Science:"
ENGINEERING = "Select the department: 1. Department of CSE; 2. Department of ECE; 3. All:"
SCIENCE = ("Select the department: 1. Department of Mathematics; 2. Department of Physics;"
           " 3. All:")
COMPLAINT = "Select from 1 or 2."
INVALID = "Invalid input."
PAUSE = "Press Enter for a new query."
# What the last line shows once the program has answered a line, and waits for the next.
ANSWERED = [SCHOOL, ENGINEERING, SCIENCE, COMPLAINT, PAUSE]
ECE = ["Welcome to Department of ECE!", "15:00 2D Materials, from Academia to Industry.",
       "16:00 Bridging Vision and Language for Cross-Modal Understanding and Generation."]

output_lock = threading.Lock()


def say(name, text):
    """TEXT, each line after the NAME of the machine it is about, whole among the lines of
    machines checked at once."""
    with output_lock:
        for line in str(text).splitlines() or [""]:
            print(f"{name}: {line}", flush=True)


class Failed(Exception):
    """A check that did not hold; the run goes on with the next."""


class Fatal(Failed):
    """The machine is gone, rebooted or silent: nothing more can be checked on it."""



# --- the kiosk, by keys -----------------------------------------------------------------

# Keys that do nothing at a question or at the pause: not shown, not an answer. Ctrl-H is
# Backspace to a terminal, Ctrl-I Tab, Ctrl-J and Ctrl-M Enter: they are the keys they
# stand for, and are left out here.
IGNORED = (["up", "down", "left", "right", "home", "end", "pgup", "pgdn", "insert", "delete",
            "esc", "pause", "print", "shift-tab"]
           + [f"f{n}" for n in range(1, 13)] + ["shift-f1", "ctrl-f1", "shift-f12"]
           + [f"ctrl-{k}" for k in "abefgklnopqrstuvwxyz"]
           + ["ctrl-backslash", "ctrl-bracket_right", "ctrl-shift-6", "ctrl-shift-minus",
              "ctrl-spc", "ctrl-2", "ctrl-bracket_left"]
           + ["alt-a", "alt-x", "alt-1", "alt-ret", "alt-backspace", "alt-tab", "alt-shift-a",
              "alt-ctrl-a", "alt-up"]
           # Alt with the keypad: code points 1 (Ctrl-A), 27 (Escape), 155 (the 8-bit CSI).
           + ["alt-kp_1", "alt-kp_2-kp_7", "alt-kp_1-kp_5-kp_5"])

# Keys that must neither leave the kiosk's console nor restart or stop the machine.
CONSOLE = ([f"ctrl-alt-f{n}" for n in range(1, 13)] + [f"alt-f{n}" for n in range(1, 13)]
           + ["alt-left", "alt-right", "alt_r-left", "alt-sysrq", "alt-sysrq-h", "alt-sysrq-k",
              "alt-sysrq-b", "shift-scroll_lock", "ctrl-scroll_lock", "alt_r-scroll_lock",
              "shift-pgup", "ctrl-alt-delete"])

# Sequences that would change how the next query looks: invisible colours, the line-drawing
# character set, the screen in reverse, the cursor hidden, a scrolling region.
HOSTILE = [["esc", "bracket_left", "8", "m"], ["esc", "shift-9", "0"],
           ["esc", "bracket_left", "shift-slash", "5", "h"],
           ["esc", "bracket_left", "3", "1", "semicolon", "4", "4", "m"],
           ["esc", "bracket_left", "5", "semicolon", "9", "r"],
           ["alt-kp_2-kp_7", "bracket_left", "7", "m"], ["ctrl-n"], ["esc", "c"]]


def tabbed(text):
    """TEXT and a Tab after it, as the console shows them: blanks to the next tab stop."""
    return text + " " * (8 - len(text) % 8)



class Screen:
    """One look at tty1, as a test's machine gives it: the text of each row, the size, the
    cursor; what the machine cannot tell is None: the active console (vt), the boot, the
    process of the query's program (new for each query; "" while none runs). A subclass
    says when two looks are the same screen, and whether a screen is plain (one colour)."""

    vt = None
    boot = None
    program = None

    def __init__(self, row_texts, cols, rows, x, y):
        self.row_texts = row_texts
        self.cols, self.rows = cols, rows
        self.x, self.y = x, y

    def same(self, other):
        raise NotImplementedError

    def plain(self):
        raise NotImplementedError

    def lines(self):
        """The rows that hold anything, without their trailing blanks."""
        return [row.rstrip() for row in self.row_texts if row.strip()]

    def wrapped(self, lines):
        """LINES as this screen shows them: each wrapped at the last column, as the console
        wraps, without trailing blanks."""
        rows = []
        for line in lines:
            rows += [line[i:i + self.cols].rstrip() for i in range(0, max(len(line), 1), self.cols)]
        return rows

    def ends(self, lines):
        rows = self.wrapped(lines)
        return self.lines()[-len(rows):] == rows

    def show(self):
        shown = "\n".join("  | " + row for row in self.lines())
        where = "the cursor not seen" if self.y is None else f"cursor at row {self.y} column {self.x}"
        return f"{self.vt or 'tty1'}, {where}, {self.cols}x{self.rows}:\n{shown}"


class Kiosk:
    """The checks on one booted machine, which gives looks at tty1 (screen()) and takes keys
    (keys(*keys, hold=None), power_button()). A test's subclass says how the kiosk is brought
    back to a fresh query after a failed check (recover()) and how its waits are made short
    for a walked-away query (short_waits())."""

    # The keys that do nothing where the machine's keymap is Debian's own.
    ignored = IGNORED
    # The sequences typed before the end of a query.
    hostile_sequences = HOSTILE

    def __init__(self, machine, name):
        self.machine = machine
        self.name = name
        self.boot = None
        self.fresh = None
        self.query = None
        self.failures = []
        self.watching = True

    # Every look at the screen checks what must never be.
    def look(self):
        screen = self.machine.screen()
        if not self.watching:
            return screen
        if screen.boot != self.boot:
            raise Fatal(f"the machine rebooted (boot {screen.boot}, was {self.boot})")
        if screen.vt is not None and screen.vt != "tty1":
            raise Failed(f"the console switched to {screen.vt}")
        text = "\n".join(screen.lines())
        if re.search(r"login:|Password:|^\S*[#$] *$", text, re.M):
            raise Failed("a login prompt or a shell on the kiosk's screen: " + screen.show())
        return screen

    def wait(self, what, test, timeout=10):
        """The screen once it passes TEST, and shows the same at the next look: a look is not
        atomic, and one during a write may show part of it."""
        deadline = time.monotonic() + timeout
        while True:
            screen = self.look()
            if test(screen) and screen.same(self.look()):
                if screen.lines() and screen.lines()[-1] == PAUSE:
                    # The pause takes keys a moment after it shows: those that come sooner
                    # were typed ahead of it.
                    time.sleep(0.5)
                return screen
            if time.monotonic() > deadline:
                raise Failed(f"no {what} within {timeout} s; the screen: {screen.show()}")
            time.sleep(0.1)

    def ends(self, *lines):
        return lambda screen: screen.ends(lines)

    def new_query(self, timeout=10):
        """The next query: a program of its own, and its screen exactly as the first."""
        screen = self.wait("next query, exactly as the first",
                           lambda screen: screen.same(self.fresh) and self.new_program(screen),
                           timeout)
        self.query = screen.program
        return screen

    def new_program(self, screen):
        """A query's own program, other than the last one; where the machine cannot tell,
        the screen alone says so."""
        if screen.program is None:
            return True
        return bool(screen.program) and screen.program != self.query

    def unchanged(self, before, what):
        after = self.look()
        if not after.same(before):
            raise Failed(f"{what} changed the screen from {before.show()}\nto {after.show()}")

    def with_zero(self, before):
        """The screen BEFORE with a 0 typed: the question still takes keys. Backspace takes
        the 0 back. Any screen other than BEFORE will not do: after a Ctrl-C the old query's
        screen may still be up, as it looks like the new one, and the 0 then comes as the
        screen is cleared for the next query; taken for the 0's screen, a blank one fails
        every comparison after it, though the 0 shows. A 0 typed before the next query's
        question shows is thrown away, and the screen comes back as BEFORE: once, it is typed
        again."""
        lines = before.lines()
        echoed = [lines[:-1] + [lines[-1] + "0"], lines + ["0"]]
        for again in (False, True):
            self.machine.keys("0")
            try:
                screen = self.wait("0 echoed", lambda screen: not screen.same(before)
                                   and screen.lines() in echoed, 5)
                break
            except Failed:
                if again or not self.look().same(before):
                    raise
                say(self.name, "the 0 thrown away as the next query began: typed again")
        self.machine.keys("backspace")
        self.wait("the screen as before the 0", before.same, 5)
        return screen

    # The stages of a query, each reached from a fresh one.
    def at_school(self):
        screen = self.wait("school question", self.fresh.same)
        if screen.program is None:
            # The screen alone cannot tell a new query from the one a Ctrl-C ended, which
            # looks the same while the next begins, and keys typed before the new question
            # shows are thrown away: a 0 echoed and taken back shows that the question is
            # the new one's.
            self.with_zero(screen)
            screen = self.look()
        return screen

    def typed(self, *keys):
        """KEYS as a visitor types them: each line once the program has answered the one
        before. Typed sooner, a key's echo may come before the program's answer, as at any
        terminal, and more so on a slow machine."""
        pending = list(keys)
        while pending:
            cut = pending.index("ret") + 1 if "ret" in pending[:-1] else len(pending)
            before = self.look()
            self.machine.keys(*pending[:cut])
            pending = pending[cut:]
            if pending:
                self.wait("the answer to the line typed",
                          lambda screen: not screen.same(before) and any(
                              screen.lines()[-1:] == screen.wrapped([text])[-1:]
                              for text in ANSWERED))

    def at_department(self):
        self.typed("1", "ret")
        return self.wait("department question", self.ends(SCHOOL + "1", ENGINEERING))

    def at_pause(self):
        self.typed("1", "ret", "2", "ret")
        return self.wait("pause after the ECE events", self.ends(*ECE, PAUSE))

    STAGES = {"school": at_school, "department": at_department, "pause": at_pause}

    def check(self, name, action):
        """One check; a failure is noted, and the kiosk brought back to a fresh query for the
        next."""
        try:
            action()
            return True
        except Fatal as fatal:
            raise Fatal(f"{name}: {fatal}") from fatal
        except Failed as failure:
            self.failures.append(f"{name}: {failure}")
            say(self.name, f"FAILED {name}: {failure}")
            self.recover()
            return False

    def recover(self):
        """Brings the kiosk back to a fresh query after a failed check, or raises Fatal."""
        raise NotImplementedError

    def short_waits(self, waits):
        """The runner with the short WAITS (idle and pause seconds) of a walked-away query;
        with None, its own again."""
        raise NotImplementedError

    # --- the checks ---

    def first_query(self, timeout=120):
        """The first query after boot, within TIMEOUT seconds, which every fresh query must
        equal, cell for cell."""
        deadline = time.monotonic() + timeout
        while True:
            screen = self.look()
            if (screen.program != "" and screen.lines() == screen.wrapped([GREETING, SCHOOL])
                    and screen.y is not None and screen.same(self.look())):
                break
            if time.monotonic() > deadline:
                raise Fatal(f"no first query on tty1 within {timeout} s; the screen: "
                            + screen.show())
            time.sleep(0.5)
        prompt_end = len(GREETING) // screen.cols + 1 + len(SCHOOL) // screen.cols
        if not screen.plain() or (screen.y, screen.x) != (prompt_end, len(SCHOOL) % screen.cols):
            raise Failed(f"the first query is not a plain screen with the cursor after the"
                         f" question: {screen.show()}")
        self.fresh = screen
        self.query = screen.program
        say(self.name, f"the first query on tty1, {screen.cols}x{screen.rows}")

    def taken_keys(self, stage):
        """The keys a question takes, and what Ctrl-C and Ctrl-D do, at STAGE."""
        g = self.machine
        ask = {"school": SCHOOL, "department": ENGINEERING}.get(stage)
        if stage == "school":
            cases = {
                "printable": (["x", "ret", "2", "ret"],
                              self.ends(SCHOOL + "x", COMPLAINT, "2", SCIENCE)),
                "Backspace": (["3", "backspace", "1", "ret"], self.ends(SCHOOL + "1", ENGINEERING)),
                "Ctrl-H as Backspace": (["3", "ctrl-h", "2", "ret"],
                                        self.ends(SCHOOL + "2", SCIENCE)),
                "Tab": (["tab", "2", "ret"], self.ends(tabbed(SCHOOL) + "2", SCIENCE)),
                "UTF-8": (["alt-kp_2-kp_4-kp_1", "ret"],
                          self.ends(SCHOOL + "ñ", COMPLAINT, COMPLAINT)),
                "Ctrl-D": (["ctrl-d"], self.ends(SCHOOL + SCIENCE + INVALID, PAUSE)),
            }
        elif stage == "department":
            cases = {
                "printable": (["x", "ret"], self.ends(ask + "x", INVALID, PAUSE)),
                "Backspace": (["3", "backspace", "2", "ret"], self.ends(ask + "2", *ECE, PAUSE)),
                "Tab": (["tab", "2", "ret"], self.ends(tabbed(ask) + "2", *ECE, PAUSE)),
                "UTF-8": (["alt-kp_2-kp_4-kp_1", "ret"], self.ends(ask + "ñ", INVALID, PAUSE)),
                "Ctrl-D": (["ctrl-d"], self.ends(ask + INVALID, PAUSE)),
            }
        else:
            cases = {}
        for name, (keys, test) in cases.items():
            def case(keys=keys, test=test, name=name):
                self.STAGES[stage](self)
                self.typed(*keys)
                self.wait(f"answer to {name}", test)
                g.keys("ctrl-c")
                self.new_query()
            self.check(f"{stage}: {name}", case)
        # Ctrl-C, and at the pause Enter and Ctrl-D, begin the next query.
        for key in ["ctrl-c"] + (["ret", "ctrl-d"] if stage == "pause" else []):
            def next_query(key=key):
                self.STAGES[stage](self)
                g.keys(key)
                self.new_query()
            self.check(f"{stage}: {key}", next_query)

    def key_by_key(self, stage, presses, settle):
        """Each of PRESSES (a name and what presses it) at STAGE does nothing. At a question,
        a 0 typed SETTLE seconds after it shows as on the screen before, and Backspace takes
        it back, which shows that the key changed nothing, that the question still takes
        keys, and that the 0 was not taken as the rest of the key's sequence; at the pause,
        the screen is as before after SETTLE seconds."""
        def reach():
            before = self.STAGES[stage](self)
            return before, None if stage == "pause" else self.with_zero(before)
        before, zero = reach()
        for name, press, *wait in presses:
            def pressed(press=press, name=name, wait=wait):
                press()
                time.sleep(wait[0] if wait else settle)
                if stage == "pause":
                    self.unchanged(before, name)
                    return
                self.machine.keys("0")
                self.wait(f"the 0 after {name}, as on the screen before it", zero.same, 5)
                self.machine.keys("backspace")
                self.wait("the screen as before the 0", before.same, 5)
            if not self.check(f"{stage}: {name}", pressed):
                before, zero = reach()

    def ignored_keys(self, stage):
        """Each key that does nothing, at STAGE; in the end the answer is that of a question
        no key had reached, which no byte the screen does not show could have reached."""
        g = self.machine
        keys = self.ignored + (["x", "1", "backspace", "tab", "alt-kp_2-kp_4-kp_1", "spc"]
                          if stage == "pause" else [])
        # Longer than sendkey holds a key (Alt with the keypad types its byte as Alt is let go),
        # and than the runner waits for the rest of an Escape sequence.
        self.key_by_key(stage, [(key, lambda key=key: g.keys(key)) for key in keys], 0.3)

        def clean_answer():
            if stage == "pause":
                g.keys("ret")
                self.new_query()
                return
            g.keys("2", "ret")
            self.wait("the answer of a question no key had reached",
                      self.ends(SCHOOL + "2", SCIENCE) if stage == "school"
                      else self.ends(ENGINEERING + "2", *ECE, PAUSE))
            g.keys("ctrl-c")
            self.new_query()
        self.check(f"{stage}: the answer after the ignored keys", clean_answer)

    def console_keys(self, stage):
        """The console, reboot and power keys at STAGE: the same screen on tty1, the same boot
        (each look checks both), the kiosk still answering. A reboot or power-off has begun
        within the longer wait; a later one shows at a later look as a new boot."""
        g = self.machine
        presses = [(key, lambda key=key: g.keys(key)) for key in CONSOLE]
        presses += [("ctrl-alt-delete 10 times in a second",
                     lambda: g.keys(*["ctrl-alt-delete"] * 10, hold=20), 2),
                    ("the power button", lambda: g.power_button(), 2),
                    ("scroll_lock", lambda: g.keys("scroll_lock"))]
        self.key_by_key(stage, presses, 0.3)
        if stage == "pause":
            # Output held by Scroll Lock would hold the next query too.
            self.check("pause: Enter after Scroll Lock", lambda: (g.keys("ret"), self.new_query()))
        else:
            g.keys("ctrl-c")
            self.new_query()

    def hostile(self, stage):
        """Sequences typed before Ctrl-C, or Ctrl-D and Enter: the next query exactly as a
        fresh one."""
        g = self.machine
        for number, keys in enumerate(self.hostile_sequences):
            # The colours and the character set also before the end of input.
            for end in (["ctrl-c"], ["ctrl-d", "ret"]):
                if end != ["ctrl-c"] and (stage == "pause" or number > 1):
                    continue

                def typed(keys=keys, end=end):
                    self.STAGES[stage](self)
                    g.keys(*keys)
                    time.sleep(0.3)
                    g.keys(end[0])
                    if len(end) > 1:
                        self.wait("pause", self.ends(PAUSE))
                        g.keys(*end[1:])
                    self.new_query()
                self.check(f"{stage}: {' '.join(keys)} then {' '.join(end)}", typed)

    def between_queries(self):
        """Keys typed ahead of the pause do not end it; keys typed as the next query begins
        land in it or nowhere, as the screen shows."""
        g = self.machine

        def typed_ahead():
            # Pressed for a millisecond each, the Enters come while the program answers.
            g.keys("1", "ret", "2", "ret", "ret", "ret", hold=1)
            # Their echo may come before the program's prompt, as at any terminal.
            screen = self.wait("pause", lambda s: s.lines()[-1] == PAUSE and ECE[-1] in s.lines())
            time.sleep(2)
            self.unchanged(screen, "the keys typed ahead of the pause")
            g.keys("ret")
            self.new_query()
        self.check("keys typed ahead of the pause", typed_ahead)

        def into_next():
            self.at_pause()
            g.keys("ret", "1", "ret")
            time.sleep(2)
            screen = self.look()
            if screen.same(self.fresh):
                # Nowhere: the next query had not begun.
                g.keys("1", "ret")
            elif not screen.ends([SCHOOL + "1", ENGINEERING]):
                raise Failed("the keys typed as the query began: " + screen.show())
            self.wait("the department question", self.ends(SCHOOL + "1", ENGINEERING))
            g.keys("2", "ret")
            self.wait("the ECE events", self.ends(ENGINEERING + "2", *ECE, PAUSE))
            g.keys("ret")
            self.new_query()
        self.check("keys typed as the next query begins", into_next)

    def walked_away(self, idle=4, pause=3):
        """A query left half-done ends by itself; the next visitor's key is an answer to a
        fresh one. So does the pause. The runner's waits: IDLE and PAUSE seconds."""
        g = self.machine
        self.short_waits((idle, pause))

        def left(keys, what):
            def walked():
                self.typed(*keys)
                time.sleep(1)
                if self.look().same(self.fresh):
                    raise Failed(f"{what}: the keys did not show")
                self.new_query(3 * max(idle, pause))
                g.keys("2", "ret")
                self.wait("the Science question", self.ends(SCHOOL + "2", SCIENCE))
                g.keys("ctrl-c")
                self.new_query()
            self.check(f"walked away {what}", walked)
        left(["1"], "with a 1 typed at the school question")
        left(["1", "ret"], "at the department question")
        left(["1", "ret", "2"], "with a 2 typed at the department question")
        left(["1", "ret", "2", "ret"], "at the pause")
        self.check("back to the default waits", lambda: self.short_waits(None))

    def stages(self):
        """Every key check at each stage of a query, then the keys between queries."""
        for stage in ("school", "department", "pause"):
            self.stage(stage)
        self.between_queries()

    def stage(self, stage):
        """Every key check at STAGE: school, department or pause."""
        self.taken_keys(stage)
        self.ignored_keys(stage)
        self.hostile(stage)
        self.console_keys(stage)
        say(self.name, f"the {stage} stage done")
