// The start page's copy buttons: each button with data-copy copies the field it names.
// Runs deferred; without it the buttons stay hidden and the page is a plain form.
'use strict';
(function () {
  var texts = { 'js.copied': 'Copied' };
  try {
    var el = document.getElementById('ui-texts');
    if (el) {
      var read = JSON.parse(el.textContent);
      if (read && typeof read === 'object') texts = read;
    }
  } catch (e) {
    // Unreadable texts: the English ones above stay.
  }
  var copiedText = texts['js.copied'] || 'Copied';

  function selectField(field) {
    field.focus();
    field.select();
    if (field.setSelectionRange) field.setSelectionRange(0, field.value.length);
  }

  function copyBySelection(field) {
    selectField(field);
    try {
      return document.execCommand('copy');
    } catch (e) {
      return false;
    }
  }

  function showCopied(button, label) {
    button.textContent = copiedText;
    window.setTimeout(function () { button.textContent = label; }, 1500);
  }

  var buttons = document.querySelectorAll('button[data-copy]');
  Array.prototype.forEach.call(buttons, function (button) {
    var field = document.getElementById(button.getAttribute('data-copy'));
    if (!field) return;
    var label = button.textContent;
    button.hidden = false;
    button.addEventListener('click', function () {
      if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText(field.value).then(function () {
          showCopied(button, label);
        }, function () {
          if (copyBySelection(field)) showCopied(button, label);
        });
        return;
      }
      if (copyBySelection(field)) showCopied(button, label);
    });
  });

  var fields = document.querySelectorAll('section.result input, section.result textarea');
  Array.prototype.forEach.call(fields, function (field) {
    field.addEventListener('focus', function () { selectField(field); });
    // A click would otherwise put the caret back after the focus handler selected all.
    field.addEventListener('mouseup', function (ev) { ev.preventDefault(); });
  });
})();
