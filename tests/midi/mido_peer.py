"""A second opinion on MIDI files, from python's mido.

  mido_peer.py make FILE   writes a format 1 file of three tracks
  mido_peer.py dump FILE   prints its messages, one per line: track, absolute tick, kind, values

Only system exclusive, tempo and channel messages are printed: the library under test returns
those as records and finds the other meta events one type at a time.
"""
import sys

import mido


def make(path):
    f = mido.MidiFile(type=1, ticks_per_beat=384)
    conductor = mido.MidiTrack([
        mido.MetaMessage('track_name', name='conductor', time=0),
        mido.MetaMessage('set_tempo', tempo=600000, time=0),
        mido.MetaMessage('time_signature', numerator=3, denominator=4, time=0),
        mido.MetaMessage('set_tempo', tempo=400000, time=1536),
        mido.MetaMessage('marker', text='coda', time=0),
    ])
    lead = mido.MidiTrack([mido.Message('program_change', program=73, channel=2, time=0)])
    for i in range(40):
        lead.append(mido.Message('note_on', note=60 + i % 12, velocity=90, channel=2, time=96))
        lead.append(mido.Message('note_on', note=60 + i % 12, velocity=0, channel=2, time=96))
    lead.append(mido.Message('pitchwheel', pitch=-2000, channel=2, time=5))
    lead.append(mido.Message('control_change', control=7, value=100, channel=2, time=0))
    bass = mido.MidiTrack([
        mido.Message('sysex', data=[0x7E, 0x7F, 0x09, 0x01], time=0),
        mido.Message('note_on', note=36, velocity=100, channel=1, time=0),
        mido.Message('aftertouch', value=50, channel=1, time=200),
        mido.Message('polytouch', note=36, value=20, channel=1, time=10),
        mido.Message('note_off', note=36, velocity=64, channel=1, time=100000),
    ])
    f.tracks.extend([conductor, lead, bass])
    f.save(path)


def dump(path):
    f = mido.MidiFile(path)
    for number, track in enumerate(f.tracks):
        tick = 0
        for message in track:
            tick += message.time
            if message.type == 'sysex':
                print(number, tick, 'sysex', ' '.join('%02x' % b for b in message.data))
            elif message.type == 'set_tempo':
                print(number, tick, 'tempo', message.tempo)
            elif not message.is_meta:
                print(number, tick, 'message', ' '.join('%02x' % b for b in message.bytes()))


if __name__ == '__main__':
    {'make': make, 'dump': dump}[sys.argv[1]](sys.argv[2])
