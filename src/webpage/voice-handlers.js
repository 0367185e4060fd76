// The voice page's message handlers, "voice" and "voicePCM", over the WebChannel to the
// program. Messages posted before the channel is up wait in order.
(function () {
  var queue = [];
  var bridge = null;
  function send(name, body) {
    var value = body === undefined ? null : body;
    if (bridge) bridge.post(name, value);
    else queue.push([name, value]);
  }
  function handler(name) {
    return Object.freeze({ postMessage: function (body) { send(name, body); } });
  }
  Object.defineProperty(window, 'talvenorHandlers', {
    value: Object.freeze({ voice: handler('voice'), voicePCM: handler('voicePCM') }),
    writable: false,
    configurable: false
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.talvenorBridge;
    queue.splice(0).forEach(function (m) { bridge.post(m[0], m[1]); });
  });
})();
