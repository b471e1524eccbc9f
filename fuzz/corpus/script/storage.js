NativeCommunication.setUpLocalStorage(function (e) {
  NativeCommunication.setLocalStorage([1, [2, [3]]], "v", function (e) {
    NativeCommunication.getLocalStorage("1,2,3", function (e, v) { NativeLogger.log([v]); });
  });
});
