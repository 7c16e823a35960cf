-- Renders the project's plugins in Ardour, headless (ardour7-lua):
--   ardour7-lua ardour_render.lua SESSION_DIR FRAMES FORMAT:ID:CHANNELS:CUTOFF ...
-- For each plugin a track of CHANNELS channels gets a region of noise
-- (bounced from Ardour's own noise generator, region fades off), the
-- plugin (LV2 by URI, LADSPA by unique ID) with its first control at
-- CUTOFF, and is bounced again through the plugin. Prints, per channel,
-- "render INDEX CHANNEL INPUT_FILE OUTPUT_FILE".
local dir, frames = arg[1], tonumber(arg[2])
AudioEngine:set_backend("None (Dummy)", "", "")
local session = create_session(dir, "render", 48000)
assert(session, "cannot create a session in " .. dir)

for index = 3, #arg do
  local format, id, channels, cutoff = arg[index]:match("^(%w+):(.+):(%d+):([%d.]+)$")
  channels = tonumber(channels)
  local tracks = Session:new_audio_track(channels, channels, nil, 1, "T" .. index,
                                         ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local noise = ARDOUR.LuaAPI.new_luaproc(Session, "ACE Noise")
  assert(not noise:isnil(), "no noise generator")
  track:add_processor_by_index(noise, 0, nil, true)
  local input = track:bounce_range(0, frames, ARDOUR.InterThreadInfo(), track:main_outs(), false, "in" .. index)
  assert(not input:isnil(), "the noise bounce failed")
  track:remove_processor(noise, nil, true)
  local region = input:to_audioregion()
  region:set_fade_in_active(false)
  region:set_fade_out_active(false)
  track:playlist():add_region(input, Temporal.timepos_t(0), 1, false, 0, 0, false)

  local kind = format == "lv2" and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.LADSPA
  local plugin = ARDOUR.LuaAPI.new_plugin(Session, id, kind, "")
  assert(not plugin:isnil(), "Ardour does not find the plugin " .. id)
  track:add_processor_by_index(plugin, 0, nil, true)
  assert(ARDOUR.LuaAPI.set_processor_param(plugin, 0, tonumber(cutoff)), "cannot set the cutoff")
  local output = track:bounce_range(0, frames, ARDOUR.InterThreadInfo(), track:main_outs(), false, "out" .. index)
  assert(not output:isnil(), "the plugin bounce failed")
  -- Taken out again, so that no other instance of the module runs while
  -- the next plugin is bounced: the instances of one module share state
  -- (its denormal offset), and the engine may run a track's plugins in its
  -- own cycles meanwhile.
  track:remove_processor(plugin, nil, true)
  for c = 0, channels - 1 do
    print(string.format("render %d %d %s %s", index - 3, c, input:source(c):to_filesource():path(),
                        output:source(c):to_filesource():path()))
  end
end
close_session()
