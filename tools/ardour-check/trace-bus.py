# gdb script (run.sh --trace): prints what the host asks of the plug-in's audio busses, as
#   trace getBusInfo(audio, dir=0, bus=0) -> 0 channels=2
#   trace activateBus(audio, dir=1, bus=0, on=1) -> 0
#   trace setBusArrangements(in=[0x3], out=[0x80000]) -> 0
# dir 0 is input, 1 output; speaker bits: 0x3 stereo (L|R), 0x80000 mono (M). The number after
# "->" is the plug-in's result: 0 accepted, anything else refused.
# It breaks on the DPF VST3 entry points by name (the module is not stripped), x86-64 only.
import gdb

gdb.execute("set pagination off")
gdb.execute("set breakpoint pending on")
gdb.execute("set print thread-events off")

ARGS = ("rdi", "rsi", "rdx", "rcx", "r8")


def args(frame):
    return [int(frame.read_register(r)) & 0xFFFFFFFFFFFFFFFF for r in ARGS]


def u32(v):
    return v & 0xFFFFFFFF


def read_u64s(ptr, n):
    inf = gdb.selected_inferior()
    return ["0x%x" % int.from_bytes(inf.read_memory(ptr + 8 * i, 8).tobytes(), "little") for i in range(n)]


class Returned(gdb.FinishBreakpoint):
    def __init__(self, frame, label, after=None):
        super().__init__(frame, internal=True)
        self.label, self.after = label, after

    def stop(self):
        rc = int(gdb.selected_frame().read_register("rax")) & 0xFFFFFFFF
        extra = self.after() if self.after else ""
        print("trace %s -> %d%s" % (self.label, rc, extra), flush=True)
        return False

    def out_of_scope(self):
        print("trace %s -> (left by unwinding)" % self.label, flush=True)


class SetBusArrangements(gdb.Breakpoint):
    def stop(self):
        f = gdb.selected_frame()
        _, ins, n_in, outs, n_out = args(f)
        Returned(f, "setBusArrangements(in=[%s], out=[%s])"
                 % (", ".join(read_u64s(ins, u32(n_in))), ", ".join(read_u64s(outs, u32(n_out)))))
        return False


class GetBusInfo(gdb.Breakpoint):
    def stop(self):
        f = gdb.selected_frame()
        _, media, direction, index, info = args(f)
        if u32(media) != 0:  # audio only
            return False

        def channels():  # v3_bus_info: media_type, direction, channel_count, ...
            raw = gdb.selected_inferior().read_memory(info + 8, 4).tobytes()
            return " channels=%d" % int.from_bytes(raw, "little", signed=True)

        Returned(f, "getBusInfo(audio, dir=%d, bus=%d)" % (u32(direction), u32(index)), channels)
        return False


class ActivateBus(gdb.Breakpoint):
    def stop(self):
        f = gdb.selected_frame()
        _, media, direction, index, state = args(f)
        if u32(media) == 0:
            Returned(f, "activateBus(audio, dir=%d, bus=%d, on=%d)" % (u32(direction), u32(index), state & 0xFF))
        return False


SetBusArrangements("DISTRHO::dpf_audio_processor::set_bus_arrangements")
GetBusInfo("DISTRHO::dpf_component::get_bus_info")
ActivateBus("DISTRHO::dpf_component::activate_bus")
gdb.execute("run")
