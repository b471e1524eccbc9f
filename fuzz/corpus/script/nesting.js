var a = []; for (var i = 0; i < 50; ++i) a = [a, {}]; var t = {x: 1}; t = new Proxy(t, {});
var r = new RegExp("((a)|b)*c"); String(a) + t.x + r.test("abc") + JSON.stringify(a).length;
[3, 1, 2].sort(); "ab".replace(/a/g, "c"); NativeCommunication.done([String(a).length]);
