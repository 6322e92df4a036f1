/*
 * Drives an ALSA PCM one 512-frame period at a time. open() settles the parameters on a local
 * handle and stores it in pcm_ only once the whole setup has succeeded; writePeriod() and
 * readPeriod() rely on that handle without checking it. Both run a retry loop between pace() and
 * noteTransfer(), which show the pacing object the device's fill level before and after the
 * transfer.
 */
#include "audio/alsa_pcm.h"

#include <alsa/asoundlib.h>

#include "audio/foreign_allocations.h"

namespace vek {

std::string AlsaPcm::open(const std::string& pcm, bool capture, int sampleRate, int periods) {
  close();
  snd_pcm_t* handle = nullptr;
  ForeignAllocations foreign;
  int err = snd_pcm_open(&handle, pcm.c_str(),
                         capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) return snd_strerror(err);

  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t period = kPeriodFrames;
  snd_pcm_uframes_t buffer = snd_pcm_uframes_t(kPeriodFrames) * snd_pcm_uframes_t(periods);
  // The chain stops at the first failure and leaves its code in err. The rate must be met exactly,
  // with ALSA's resampling allowed to provide it, while the period and buffer sizes may come back
  // changed.
  if ((err = snd_pcm_hw_params_any(handle, hw)) < 0 ||
      (err = snd_pcm_hw_params_set_access(handle, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(handle, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(handle, hw, kChannels)) < 0 ||
      (err = snd_pcm_hw_params_set_rate_resample(handle, hw, 1)) < 0 ||
      (err = snd_pcm_hw_params_set_rate(handle, hw, unsigned(sampleRate), 0)) < 0 ||
      (err = snd_pcm_hw_params_set_period_size_near(handle, hw, &period, nullptr)) < 0 ||
      (err = snd_pcm_hw_params_set_buffer_size_near(handle, hw, &buffer)) < 0 ||
      (err = snd_pcm_hw_params(handle, hw)) < 0) {
    snd_pcm_close(handle);
    return snd_strerror(err);
  }

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  // Playback starts by itself once a period is queued; capture is started explicitly below.
  if ((err = snd_pcm_sw_params_current(handle, sw)) < 0 ||
      (err = snd_pcm_sw_params_set_start_threshold(handle, sw, capture ? 1 : period)) < 0 ||
      (err = snd_pcm_sw_params_set_avail_min(handle, sw, period)) < 0 ||
      (err = snd_pcm_sw_params(handle, sw)) < 0 || (capture && (err = snd_pcm_start(handle)) < 0)) {
    snd_pcm_close(handle);
    return snd_strerror(err);
  }
  pcm_ = handle;
  snd_pcm_get_params(handle, &buffer, &period);
  bufferFrames_ = uint64_t(buffer);
  // At 44100 Hz a period lasts 512 * 10^9 / 44100 = 11609977 ns.
  pacing_.start(uint64_t(kPeriodFrames) * 1000000000u / unsigned(sampleRate),
                uint64_t(buffer) * 1000000000u / unsigned(sampleRate));
  return {};
}

void AlsaPcm::pace() {
  // An error code is negative, so it also counts as less than a period.
  pacing_.pace(snd_pcm_avail_update(pcm_) < kPeriodFrames);
}

void AlsaPcm::noteTransfer() {
  pacing_.noteTransfer(snd_pcm_avail_update(pcm_) >= snd_pcm_sframes_t(bufferFrames_));
}

void AlsaPcm::close() {
  if (!pcm_) return;
  snd_pcm_drop(pcm_);
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

bool AlsaPcm::writePeriod(const int16_t* frames) {
  pace();
  snd_pcm_uframes_t left = kPeriodFrames;
  // A transfer may be short: if 200 frames go out, the pointer moves by 400 samples and 312 frames
  // remain.
  while (left > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(pcm_, frames, left);
    if (n == -EAGAIN) continue;
    if (n < 0) {
      if (snd_pcm_recover(pcm_, int(n), 1) < 0) return false;
      continue;
    }
    frames += n * kChannels;
    left -= snd_pcm_uframes_t(n);
  }
  noteTransfer();
  return true;
}

bool AlsaPcm::readPeriod(int16_t* frames) {
  pace();
  snd_pcm_uframes_t left = kPeriodFrames;
  while (left > 0) {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm_, frames, left);
    if (n == -EAGAIN) continue;
    if (n < 0) {
      if (snd_pcm_recover(pcm_, int(n), 1) < 0) return false;
      // Recovery leaves the stream prepared but not running, so capture is started again before
      // the read is retried.
      if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
      continue;
    }
    frames += n * kChannels;
    left -= snd_pcm_uframes_t(n);
  }
  noteTransfer();
  return true;
}

}  // namespace vek
