-- Session script for ardour7-lua (run it through run.sh).
-- arg[1]: the session folder; arg[2]: the plug-in's name; arg[3]: "new" (default) makes the
-- session in an empty folder, runs the cases with Ardour's default pins and then with the pins
-- set so the track's one channel feeds both plug-in inputs, and saves it; "reopen" opens that
-- saved session and runs the cases again (a second process: Ardour 7.3's ardour7-lua is not
-- reliable at reopening a session in the process that closed it). arg[4] "no-strict-io" makes
-- the track without strict I/O (then the track is stereo after the plug-in; channel 1 is measured).
--
-- One mono audio track (strict I/O on by default) at 48 kHz on the dummy backend. Its chain is
--   Korvane Check Signal (the track's signal) -> Korvane (VST3) -> fader at 0 dB -> main outs.
-- Each case bounces the track twice from sample 0: once up to Korvane (the signal Korvane is
-- fed: the reference) and once up to the main outs (what the track sends on), then prints the
-- gain of the second against the first and their largest sample difference.

io.stdout:setvbuf ("line") -- keeps run.sh --trace's lines in order with these

local folder = assert (arg[1], "usage: korvane-check.lua SESSION-FOLDER [PLUGIN-NAME [new|reopen [no-strict-io]]]")
local plugin_name = arg[2] or "Korvane"
local mode = arg[3] or "new"
local strict_io = arg[4] ~= "no-strict-io"
local rate = 48000

assert (AudioEngine:set_backend ("None (Dummy)", "", ""), "no dummy backend")
if mode == "reopen" then
	assert (load_session (folder, "korvane-check"), "cannot open the session")
else
	assert (mode == "new", "mode is new or reopen")
	assert (create_session (folder, "korvane-check", rate), "cannot create the session")
end
assert (Session:nominal_sample_rate () == rate)

if mode == "new" then
	-- Keep the list: front () refers into it.
	local tracks = Session:new_audio_track (1, 2, nil, 1, "Bass", ARDOUR.PresentationInfo.max_order,
	                                        ARDOUR.TrackMode.Normal, true)
	local t = tracks:front ()
	-- A track made from Lua has strict I/O off; the Add Track dialog's default is on.
	t:set_strict_io (strict_io)
	local korv = ARDOUR.LuaAPI.new_plugin (Session, plugin_name, ARDOUR.PluginType.VST3, "")
	assert (not korv:isnil (), "VST3 plug-in not found: " .. plugin_name)
	assert (t:add_processor_by_index (korv, 0, nil, true) == 0, "cannot add the plug-in")
	local gen = ARDOUR.LuaAPI.new_luaproc (Session, "Korvane Check Signal")
	assert (not gen:isnil (), "check-signal.lua is not in Ardour's script path")
	assert (t:add_processor_by_index (gen, 0, nil, true) == 0, "cannot add the test signal")
	-- An inactive route is left alone by the engine's own cycles, so nothing but the bounces
	-- runs the chain: each bounce starts the signal at sample 0. A bounce runs every processor.
	t:set_active (false, nil)
end

local AUDIO = ARDOUR.DataType ("audio")
local track, gen, korv, pi, param, blend_default

-- Finds the chain in the open session (again after a reload).
local function find_chain ()
	track = Session:route_by_name ("Bass"):to_track ()
	gen, korv = track:nth_plugin (0), track:nth_plugin (1)
	assert (not korv:isnil () and korv:name () == plugin_name, "unexpected chain on the track")
	pi = korv:to_insert ()
	local plug = pi:plugin (0)
	-- Ardour's control index of each parameter, by label (Ardour lists some hidden ones first).
	param = {}
	for i = 0, plug:parameter_count () - 1 do
		local pid, _ = plug:nth_parameter (i, false)
		param[plug:parameter_label (pid)] = i
	end
	for _, name in ipairs ({ "Blend", "Bypass" }) do
		assert (param[name], "the plug-in has no parameter " .. name)
	end
	blend_default = ARDOUR.LuaAPI.get_processor_param (korv, param.Blend, false)
end

local function io_line ()
	local pins = {}
	local map = pi:input_map (0)
	for p = 0, pi:natural_input_streams ():n_audio () - 1 do
		local b = map:get (AUDIO, p)
		pins[#pins + 1] = string.format ("%d<-%s", p + 1, b < 64 and ("track" .. (b + 1)) or "none")
	end
	return string.format ("IO in=%d out=%d plugin_in=%d plugin_out=%d  input pins: %s",
		pi:input_streams ():n_audio (), pi:output_streams ():n_audio (),
		pi:natural_input_streams ():n_audio (), pi:natural_output_streams ():n_audio (),
		table.concat (pins, " "))
end

local cmem = ARDOUR.DSP.DspShm (8192)
local function read_channel0 (region)
	local rd = region:to_audioregion ():to_readable ()
	local t, pos = {}, 0
	repeat
		local got = rd:read (cmem:to_float (0), pos, 8192, 0)
		local d = cmem:to_float (0):array ()
		for i = 1, got do t[pos + i] = d[i] end
		pos = pos + got
	until got < 8192
	return t
end

local epoch = 0
local length = 3 * rate
local function bounce (endpoint, include_endpoint)
	epoch = epoch + 1
	ARDOUR.LuaAPI.set_processor_param (gen, 0, epoch)
	local r = track:bounce_range (0, length, ARDOUR.InterThreadInfo (), endpoint, include_endpoint, "", false)
	assert (not r:isnil (), "bounce failed")
	return read_channel0 (r)
end

-- Lag of out against ref (out[k + lag] ~ ref[k]), then gain in dB and largest difference over
-- 0.5 s .. 2.5 s, clear of any start-up ramp.
local function measure (ref, out)
	local first, last = rate / 2, rate * 5 / 2
	local best, lag = -math.huge, 0
	for l = -64, 1024 do -- normalised cross-correlation, ten periods of the 41.2 Hz fundamental
		local c, e = 0, 0
		for k = first, first + 11999 do
			local o = out[k + l]
			c, e = c + ref[k] * o, e + o * o
		end
		c = e > 0 and c / math.sqrt (e) or 0
		if c > best then best, lag = c, l end
	end
	local er, eo, diff = 0, 0, 0
	for k = first, last do
		local r, o = ref[k], out[k + lag]
		er, eo = er + r * r, eo + o * o
		diff = math.max (diff, math.abs (o - r))
	end
	local gain = eo > 0 and 10 * math.log (eo / er, 10) or -math.huge
	return gain, diff, lag
end

local cases = {
	{ "bypass",     function () ARDOUR.LuaAPI.set_processor_param (korv, param.Bypass, 1) end },
	{ "blend0",     function () ARDOUR.LuaAPI.set_processor_param (korv, param.Blend, 0) end },
	{ "deactivate", function () korv:deactivate () end },
}

local function run_cases (pins)
	print (string.format ("io    %-8s %s", pins, io_line ()))
	for _, c in ipairs (cases) do
		ARDOUR.LuaAPI.set_processor_param (korv, param.Bypass, 0)
		ARDOUR.LuaAPI.set_processor_param (korv, param.Blend, blend_default)
		korv:activate ()
		c[2] ()
		local ref = bounce (korv, false)
		local out = bounce (track:main_outs (), false)
		local gain, diff, lag = measure (ref, out)
		print (string.format ("case  %-10s %-8s gain %+8.4f dB  max diff %.6f  lag %d", c[1], pins, gain, diff, lag))
	end
end

find_chain ()
assert (not track:active (), "the track must be inactive")
if mode == "reopen" then
	run_cases ("reopened")
	close_session ()
	return
end

print (string.format ("setup %d Hz, dummy backend, mono track (strict I/O %s), %s VST3, latency %d",
	rate, tostring (track:strict_io ()), plugin_name, korv:signal_latency ()))
run_cases ("default")

-- Pin Connections: the track's one channel to both plug-in inputs.
local both = ARDOUR.ChanMapping ()
both:set (AUDIO, 0, 0)
both:set (AUDIO, 1, 0)
pi:set_input_map (0, both)
run_cases ("both")

korv:activate ()
ARDOUR.LuaAPI.set_processor_param (korv, param.Bypass, 0)
ARDOUR.LuaAPI.set_processor_param (korv, param.Blend, blend_default)
Session:save_state ("", false, false, false, false, false)
close_session ()
