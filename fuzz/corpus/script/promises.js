Promise.resolve(1).then(function (v) { return [v].concat([2]).join("-"); }).then(function (s) {
  NativeCommunication.getContextValue("input", function (e, v) { NativeCommunication.done([s, String(e)]); });
});
