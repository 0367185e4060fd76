'use strict';
// The voice page's script: it drives the call SDK (its global `Twilio`, injected before
// this script runs) and offers the page functions the program calls. Events go to the
// program on the "voice" handler as {event, detail}; the callers' audio on "voicePCM".

let device = null;
let call = null;
let incoming = null;
let hangUpRequested = false;
let nativeRing = false;
let preferredMic = '';
let tapWanted = false;
let tap = null;
let tapOpening = false;
let mixMeeting = false;
let lastLineMixed = false;
let mixContext = null;
let meetingNode = null;
let micMuted = false;
let micGain = null;

function handler(name) {
  const handlers = window.talvenorHandlers;
  return handlers && handlers[name];
}

function post(event, detail) {
  const voice = handler('voice');
  if (!voice) return;
  voice.postMessage({ event: String(event), detail: detail === undefined || detail === null ? '' : String(detail) });
}

function status(text) {
  post('status', text);
}

function messageOf(error) {
  if (error && typeof error.message === 'string' && error.message) return error.message;
  return String(error);
}

function ignore(action) {
  try {
    const result = action();
    if (result && typeof result.catch === 'function') result.catch(() => {});
  } catch (e) {
    // failures of these steps change nothing the program needs to hear about
  }
}

function base64Of(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function bytesOf(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

function moduleURL(source) {
  return URL.createObjectURL(new Blob([source], { type: 'application/javascript' }));
}

function describeTrack(track) {
  try {
    let text = JSON.stringify(track.getSettings());
    if (typeof track.getCapabilities === 'function') text += ' caps ' + JSON.stringify(track.getCapabilities());
    return text;
  } catch (e) {
    return 'settings unavailable';
  }
}

function sdkContextState() {
  try {
    const context = Twilio.Device.audioContext;
    return context ? String(context.state) : 'none';
  } catch (e) {
    return 'unknown';
  }
}

// ---- Device ---------------------------------------------------------------------------

function ensureDevice(token) {
  if (device) return device;
  const made = new Twilio.Device(token, { codecPreferences: ['opus', 'pcmu'], logLevel: 'error' });
  ignore(() => made.audio.incoming(!nativeRing));
  made.on('error', (error) => {
    if (call) status('device error: ' + messageOf(error));
    else post('error', messageOf(error));
  });
  made.on('registered', () => status('device registered'));
  made.on('unregistered', () => status('device unregistered'));
  made.on('tokenWillExpire', () => post('tokenWillExpire'));
  made.on('incoming', (c) => {
    if (call) {
      ignore(() => c.reject());
      return;
    }
    incoming = c;
    wireCall(c);
    status('incoming ring: ' + (nativeRing ? 'app' : 'sdk') + ', sdk audio context ' + sdkContextState());
    post('incoming', (c.parameters && c.parameters.From) || '');
  });
  device = made;
  return made;
}

function wireCall(c) {
  c.on('accept', () => {
    post('live', (c.parameters && c.parameters.CallSid) || '');
    tapCall();
    applyMute();
  });
  c.on('ringing', (early) => status('ringing early=' + String(early)));
  c.on('reconnecting', (error) => status('reconnecting ' + (error && error.message ? error.message : '')));
  c.on('warning', (name) => status('warning ' + name));
  c.on('disconnect', () => {
    if (c === call) {
      call = null;
      closeTap();
      endMix();
    }
    post('disconnected');
  });
  const forget = () => {
    if (c === incoming) incoming = null;
    if (c === call) call = null;
    post('disconnected');
  };
  c.on('cancel', forget);
  c.on('reject', forget);
  c.on('error', (error) => post('error', (error && error.code ? error.code + ' ' : '') + messageOf(error)));
}

// ---- Microphone -----------------------------------------------------------------------

const realGetUserMedia =
  navigator.mediaDevices && typeof navigator.mediaDevices.getUserMedia === 'function'
    ? navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices)
    : null;

async function applyMic() {
  const audio = device && device.audio;
  if (!audio) return;
  if (!preferredMic) {
    try {
      await audio.unsetInputDevice();
    } catch (e) {
      // the default stays in use
    }
    if (micMuted) applyMute();
    return;
  }
  const wanted = preferredMic;
  try {
    const inputs = await navigator.mediaDevices.enumerateDevices();
    const found = inputs.find((d) => d.kind === 'audioinput' && d.label &&
      (d.label === wanted || d.label.includes(wanted) || wanted.includes(d.label)));
    if (found) {
      await audio.setInputDevice(found.deviceId);
      status('microphone set to ' + found.label);
    } else {
      status('microphone "' + wanted + '" not found, using default');
    }
  } catch (e) {
    status('microphone switch failed: ' + messageOf(e));
  }
  if (micMuted) applyMute();
}

function applyMute() {
  if (mixMeeting && micGain) {
    micGain.gain.value = micMuted ? 0 : 1;
    return;
  }
  if (call && typeof call.mute === 'function') ignore(() => call.mute(micMuted));
}

async function prepareMic(meetingLine) {
  const audio = device && device.audio;
  if (audio && (meetingLine || lastLineMixed)) {
    try {
      await audio.unsetInputDevice();
    } catch (e) {
      // a fresh microphone is taken anyway at the next capture
    }
  }
  if (!meetingLine) micMuted = false;
  micGain = null;
  mixMeeting = meetingLine;
  lastLineMixed = meetingLine;
  await applyMic();
}

// ---- Meeting mix ----------------------------------------------------------------------

async function ensureMix() {
  if (mixContext) {
    meetingNode.port.postMessage(null);
    await mixContext.resume();
    return;
  }
  const context = new AudioContext({ sampleRate: 48000 });
  await context.audioWorklet.addModule(moduleURL(TV_FEED_SOURCE));
  const node = new AudioWorkletNode(context, 'tv-feed', { outputChannelCount: [1] });
  await context.resume();
  mixContext = context;
  meetingNode = node;
}

function endMix() {
  mixMeeting = false;
  if (mixContext) ignore(() => mixContext.suspend());
}

if (realGetUserMedia) {
  navigator.mediaDevices.getUserMedia = async function (constraints) {
    const stream = await realGetUserMedia(constraints);
    if (!mixMeeting || !constraints || !constraints.audio) return stream;
    try {
      await ensureMix();
      const context = mixContext;
      const source = context.createMediaStreamSource(stream);
      const gain = context.createGain();
      gain.gain.value = micMuted ? 0 : 1;
      const destination = context.createMediaStreamDestination();
      source.connect(gain);
      gain.connect(destination);
      meetingNode.connect(destination);
      micGain = gain;
      const track = destination.stream.getAudioTracks()[0];
      const stopTrack = track.stop.bind(track);
      track.stop = () => {
        stream.getTracks().forEach((t) => t.stop());
        ignore(() => source.disconnect());
        ignore(() => gain.disconnect());
        ignore(() => meetingNode.disconnect(destination));
        if (micGain === gain) micGain = null;
        stopTrack();
      };
      status('meeting audio mixed into the line');
      return new MediaStream([track]);
    } catch (e) {
      status('meeting mix failed: ' + messageOf(e));
      return stream;
    }
  };
}

// ---- Phone tap ------------------------------------------------------------------------

async function openTap() {
  const context = new AudioContext({ sampleRate: 48000 });
  await context.audioWorklet.addModule(moduleURL(TV_TAP_SOURCE));
  const node = new AudioWorkletNode(context, 'tv-tap');
  const silent = context.createGain();
  silent.gain.value = 0;
  node.connect(silent);
  silent.connect(context.destination);
  node.port.onmessage = (event) => {
    const pcm = handler('voicePCM');
    if (pcm) pcm.postMessage({ rate: context.sampleRate, pcm: base64Of(event.data) });
  };
  await context.resume();
  return { ctx: context, node, source: null };
}

function closeTap() {
  if (!tap) return;
  const closing = tap;
  tap = null;
  if (closing.source) {
    ignore(() => closing.source.stop && closing.source.stop());
    ignore(() => closing.source.disconnect());
  }
  ignore(() => closing.node.disconnect());
  ignore(() => closing.ctx.close());
}

async function tapCall() {
  if (!tapWanted || !call || tap || tapOpening) return;
  let stream = null;
  try {
    stream = call.getRemoteStream();
  } catch (e) {
    stream = null;
  }
  if (!stream || stream.getAudioTracks().length === 0) {
    status('phone tap: no remote audio yet');
    return;
  }
  tapOpening = true;
  try {
    const opened = await openTap();
    const source = opened.ctx.createMediaStreamSource(stream);
    source.connect(opened.node);
    opened.source = source;
    tap = opened;
    status('phone tap on at ' + opened.ctx.sampleRate + ' Hz');
    // Switched off or hung up while it opened: do not leave it running.
    if (!tapWanted || !call) closeTap();
  } catch (e) {
    status('phone tap failed: ' + messageOf(e));
  }
  tapOpening = false;
}

// ---- Page functions -------------------------------------------------------------------

window.tvRegister = async function (token) {
  try {
    const d = ensureDevice(token);
    ignore(() => d.updateToken(token));
    if (d.state === 'registered') {
      status('registered for incoming calls');
      return;
    }
    await d.register();
    status('registered for incoming calls');
  } catch (e) {
    post('error', 'register: ' + messageOf(e));
    if (!call && device) {
      const dropped = device;
      device = null;
      ignore(() => dropped.destroy());
    }
  }
};

window.tvUpdateToken = function (token) {
  if (device) ignore(() => device.updateToken(token));
};

window.tvUnregister = async function () {
  if (!device) return;
  try {
    await device.unregister();
  } catch (e) {
    // the device's own event reports a lost registration
  }
};

window.tvConnect = async function (token, params) {
  hangUpRequested = false;
  try {
    if (!realGetUserMedia) throw new Error('no media devices');
    const probe = await realGetUserMedia({ audio: true });
    const tracks = probe.getAudioTracks();
    status('microphone ok (' + tracks.length + ' track) ' + describeTrack(tracks[0]));
    probe.getTracks().forEach((t) => t.stop());
  } catch (e) {
    post('error', 'microphone: ' + messageOf(e));
    return;
  }
  try {
    const d = ensureDevice(token);
    d.updateToken(token);
    await prepareMic(!!(params && params.meetingConference));
    const placed = await d.connect({ params });
    if (hangUpRequested) {
      ignore(() => placed.disconnect());
      endMix();
      post('disconnected');
      return;
    }
    call = placed;
    wireCall(placed);
    post('connecting');
  } catch (e) {
    post('error', messageOf(e));
  }
};

window.tvAnswer = async function () {
  hangUpRequested = false;
  if (!incoming) return;
  const answering = incoming;
  call = answering;
  incoming = null;
  try {
    await prepareMic(false);
    answering.accept();
  } catch (e) {
    post('error', messageOf(e));
  }
};

window.tvReject = function () {
  if (!incoming) return;
  const rejecting = incoming;
  incoming = null;
  ignore(() => rejecting.reject());
};

window.tvHangUp = function () {
  hangUpRequested = true;
  endMix();
  if (!call) return;
  const ending = call;
  ignore(() => ending.disconnect());
  if (call === ending) {
    call = null;
    closeTap();
  }
};

window.tvSetMuted = function (on) {
  micMuted = !!on;
  applyMute();
  status(micMuted ? 'line muted' : 'line unmuted');
};

window.tvSetMic = function (name) {
  preferredMic = typeof name === 'string' ? name : '';
  return applyMic();
};

window.tvPhoneTap = function (on) {
  tapWanted = !!on;
  if (tapWanted) return tapCall();
  closeTap();
  return undefined;
};

window.tvMeetingAudio = function (base64) {
  if (!meetingNode) return;
  try {
    const bytes = bytesOf(base64);
    meetingNode.port.postMessage(bytes.buffer, [bytes.buffer]);
  } catch (e) {
    // text that is not Base64 carries no audio
  }
};

window.tvSetNativeRing = function (on) {
  nativeRing = !!on;
  if (device) ignore(() => device.audio.incoming(!nativeRing));
};

// ---- Diagnosis (never called by the program) ------------------------------------------

window.tvSimulateLapse = function () {
  if (!device || call) return;
  const dropped = device;
  device = null;
  ignore(() => dropped.destroy());
  status('device unregistered');
};

window.tvAudioProbe = async function () {
  const sets = [
    { audio: true },
    { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } },
    { audio: { echoCancellation: false } },
  ];
  for (const constraints of sets) {
    try {
      const stream = await realGetUserMedia(constraints);
      status('audio probe ' + JSON.stringify(constraints) + ' ' + describeTrack(stream.getAudioTracks()[0]));
      stream.getTracks().forEach((t) => t.stop());
    } catch (e) {
      status('audio probe ' + JSON.stringify(constraints) + ' failed: ' + messageOf(e));
    }
  }
  try {
    const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput');
    status('audio devices ' + JSON.stringify(inputs.map((d) => ({ id: d.deviceId, label: d.label }))));
    for (const input of inputs) {
      try {
        const stream = await realGetUserMedia({ audio: { deviceId: { exact: input.deviceId } } });
        status('audio probe exact ' + input.label + ' ' + describeTrack(stream.getAudioTracks()[0]));
        stream.getTracks().forEach((t) => t.stop());
      } catch (e) {
        status('audio probe exact ' + input.label + ' failed: ' + messageOf(e));
      }
    }
  } catch (e) {
    status('audio devices failed: ' + messageOf(e));
  }
};

window.tvTestPhoneClip = async function (base64) {
  try {
    closeTap();
    const opened = await openTap();
    const clip = await opened.ctx.decodeAudioData(bytesOf(base64).buffer);
    const source = opened.ctx.createBufferSource();
    source.buffer = clip;
    source.loop = true;
    source.connect(opened.node);
    source.start();
    opened.source = source;
    tap = opened;
    status('phone tap playing a test clip of ' + clip.duration.toFixed(1) + ' s');
  } catch (e) {
    status('test clip failed: ' + messageOf(e));
  }
};

window.addEventListener('load', function () {
  if (typeof Twilio === 'undefined') post('error', 'Voice SDK did not load');
  else post('ready', '');
});
