ardour {
	["type"]    = "dsp",
	name        = "Korvane Check Signal",
	category    = "Utility",
	license     = "MIT",
	description = [[Deterministic bass-like test signal for tools/ardour-check: replaces the track's
signal with E1 (41.2 Hz) and three partials, peak about 0.46. Any change of 'Restart' starts
the signal again at sample 0, so two bounces see the same samples.]]
}

function dsp_ioconfig ()
	return { { audio_in = 1, audio_out = 1 } }
end

function dsp_params ()
	return { { ["type"] = "input", name = "Restart", min = 0, max = 1000000, default = 0, integer = true } }
end

local rate = 48000
local n = 0
local epoch = -1
local tau = 2 * math.pi

function dsp_init (r)
	rate = r
end

local function sample (k)
	local t = k / rate
	return 0.25 * math.sin (tau * 41.2 * t)
	     + 0.12 * math.sin (tau * 82.4 * t + 0.7)
	     + 0.06 * math.sin (tau * 164.8 * t + 1.3)
	     + 0.03 * math.sin (tau * 1234.5 * t + 0.2)
end

function dsp_run (ins, outs, n_samples)
	local ctrl = CtrlPorts:array ()
	if ctrl[1] ~= epoch then
		epoch = ctrl[1]
		n = 0
	end
	local o = outs[1]:array ()
	for i = 1, n_samples do
		o[i] = sample (n + i - 1)
	end
	n = n + n_samples
end
