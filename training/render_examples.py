#!/usr/bin/python3
"""Renders the example clips in examples/: short General MIDI phrases played by
FluidSynth with the FluidR3 GM sound font, encoded by the ffmpeg CLI into the
formats instrument-classify reads (WAV, FLAC, MP3, M4A, Ogg Vorbis, Opus).

Each clip stays under 200 KB. Needs fluidsynth, ffmpeg and the fluid-soundfont-gm
package; no Python packages beyond the standard library.

    /usr/bin/python3 training/render_examples.py [--out examples] [--soundfont FILE]
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

TICKS_PER_BEAT = 480
DRUM_CHANNEL = 9
MAX_CLIP_BYTES = 200 * 1024


# ---- a minimal Standard MIDI File writer (format 0, one track) ------------------

def _vlq(value):
    """MIDI variable-length quantity: 7 bits per byte, high bit set on all but the last."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(reversed(out))


def write_midi(path, notes, program, bpm, channel=0):
    """notes: (start_beat, length_beats, pitch, velocity). Writes a format-0 file."""
    events = []  # (tick, order, bytes); note-offs sort before note-ons at one tick
    tempo = round(60_000_000 / bpm)
    events.append((0, 0, b"\xFF\x51\x03" + tempo.to_bytes(3, "big")))
    if channel != DRUM_CHANNEL:
        events.append((0, 0, bytes([0xC0 | channel, program])))
    for start, length, pitch, velocity in notes:
        on = round(start * TICKS_PER_BEAT)
        off = round((start + length) * TICKS_PER_BEAT)
        events.append((on, 2, bytes([0x90 | channel, pitch, velocity])))
        events.append((off, 1, bytes([0x80 | channel, pitch, 0])))
    events.sort(key=lambda e: (e[0], e[1]))

    track = bytearray()
    now = 0
    for tick, _, data in events:
        track += _vlq(tick - now) + data
        now = tick
    track += _vlq(TICKS_PER_BEAT) + b"\xFF\x2F\x00"  # a beat of tail, then end of track

    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS_PER_BEAT))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


# ---- the phrases -----------------------------------------------------------------

def piano_phrase():
    melody = [(0, 0.5, 72), (0.5, 0.5, 76), (1, 0.5, 79), (1.5, 0.5, 76), (2, 1, 77), (3, 0.5, 74),
              (3.5, 0.5, 71), (4, 1.5, 72), (5.5, 0.5, 67), (6, 1, 69), (7, 1, 72)]
    chords = [(0, 2, (48, 55, 64)), (2, 2, (41, 53, 57)), (4, 2, (43, 50, 59)), (6, 2, (45, 52, 60))]
    notes = [(s, l, p, 88) for s, l, p in melody]
    notes += [(s, l, p, 64) for s, l, ps in chords for p in ps]
    return notes


def violin_phrase():
    line = [(0, 1, 67), (1, 0.5, 71), (1.5, 0.5, 74), (2, 2, 79), (4, 1, 78), (5, 0.5, 76), (5.5, 0.5, 74),
            (6, 2, 76)]
    return [(s, l, p, 92) for s, l, p in line]


def flute_melody():
    line = [(0, 0.5, 79), (0.5, 0.5, 81), (1, 1, 83), (2, 0.5, 81), (2.5, 0.5, 79), (3, 1, 76),
            (4, 0.5, 78), (4.5, 0.5, 79), (5, 1, 81), (6, 0.75, 79), (6.75, 0.25, 78), (7, 2, 79)]
    return [(s, l, p, 96) for s, l, p in line]


def drum_pattern():
    kick, snare, hat, crash = 36, 38, 42, 49
    notes = [(0, 0.5, crash, 100)]
    for bar in range(3):
        base = bar * 4
        for eighth in range(8):
            notes.append((base + eighth * 0.5, 0.25, hat, 70 if eighth % 2 else 90))
        notes += [(base + 0, 0.25, kick, 110), (base + 1.5, 0.25, kick, 90), (base + 2, 0.25, kick, 110)]
        notes += [(base + 1, 0.25, snare, 105), (base + 3, 0.25, snare, 105)]
    return notes


def guitar_chords():
    shapes = [(48, 52, 55, 60, 64), (43, 47, 50, 55, 59, 67), (45, 52, 57, 60, 64), (41, 48, 53, 57, 60, 65)]
    notes = []
    for i, shape in enumerate(shapes):
        for strum, beat in enumerate((0, 1, 1.5, 2.5, 3)):
            start = i * 4 + beat
            down = strum % 2 == 0
            ordered = shape if down else tuple(reversed(shape))
            for k, pitch in enumerate(ordered):
                # Strings sound 12 ms apart, as in a strum; downstrokes a little louder.
                notes.append((start + k * 0.02, 1.0 if beat != 3 else 1.5, pitch, 92 if down else 74))
    return notes


def trumpet_fanfare():
    line = [(0, 0.33, 67), (0.33, 0.33, 67), (0.67, 0.33, 67), (1, 1, 72), (2, 0.5, 67), (2.5, 0.5, 72),
            (3, 1.5, 76), (4.5, 0.5, 74), (5, 0.5, 72), (5.5, 0.5, 74), (6, 2, 72)]
    return [(s, l, p, 100) for s, l, p in line]


# name, phrase, GM program (0-based), channel, bpm, seconds kept, ffmpeg output arguments
CLIPS = [
    ("piano-phrase.wav", piano_phrase, 0, 0, 120, 4.0, ["-ac", "1", "-ar", "22050", "-c:a", "pcm_s16le"]),
    ("violin-phrase.flac", violin_phrase, 40, 0, 96, 5.5, ["-ac", "1", "-ar", "24000", "-c:a", "flac",
                                                            "-sample_fmt", "s16"]),
    ("flute-melody.mp3", flute_melody, 73, 0, 110, 5.5, ["-ac", "1", "-ar", "44100", "-c:a", "libmp3lame",
                                                          "-b:a", "96k"]),
    ("drum-pattern.m4a", drum_pattern, 0, DRUM_CHANNEL, 112, 6.5, ["-ac", "2", "-ar", "44100", "-c:a", "aac",
                                                                    "-b:a", "96k"]),
    ("guitar-chords.ogg", guitar_chords, 25, 0, 100, 9.0, ["-ac", "2", "-ar", "44100", "-c:a", "libvorbis",
                                                           "-q:a", "3"]),
    ("trumpet-fanfare.opus", trumpet_fanfare, 56, 0, 112, 4.5, ["-ac", "1", "-ar", "48000", "-c:a", "libopus",
                                                                 "-b:a", "64k"]),
]


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed ({result.returncode}):\n{result.stderr[-2000:]}")


def render(clip, soundfont, out_dir, work_dir):
    name, phrase, program, channel, bpm, seconds, codec_args = clip
    midi = os.path.join(work_dir, name + ".mid")
    raw = os.path.join(work_dir, name + ".raw.wav")
    write_midi(midi, phrase(), program, bpm, channel)
    # -n no MIDI input, -i no shell; the synth's own reverb and chorus stay on.
    run(["fluidsynth", "-n", "-i", "-q", "-g", "0.7", "-r", "44100", "-F", raw, soundfont, midi])
    fade = 0.4
    target = os.path.join(out_dir, name)
    run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", raw,
         "-af", f"atrim=0:{seconds},afade=t=out:st={seconds - fade}:d={fade},loudnorm=I=-18:TP=-2",
         "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact", *codec_args, target])
    size = os.path.getsize(target)
    if size > MAX_CLIP_BYTES:
        sys.exit(f"{name} is {size} bytes, over the {MAX_CLIP_BYTES} byte limit")
    return size


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "examples"), help="output folder")
    parser.add_argument("--soundfont", default="/usr/share/sounds/sf2/FluidR3_GM.sf2")
    args = parser.parse_args()

    for tool in ("fluidsynth", "ffmpeg"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found (Debian: apt-get install {tool})")
    if not os.path.isfile(args.soundfont):
        sys.exit(f"sound font not found: {args.soundfont} (Debian: apt-get install fluid-soundfont-gm)")

    os.makedirs(args.out, exist_ok=True)
    total = 0
    with tempfile.TemporaryDirectory() as work_dir:
        for clip in CLIPS:
            size = render(clip, args.soundfont, args.out, work_dir)
            total += size
            print(f"{clip[0]:24} {size / 1024:6.1f} KB")
    print(f"{'total':24} {total / 1024:6.1f} KB")


if __name__ == "__main__":
    main()
