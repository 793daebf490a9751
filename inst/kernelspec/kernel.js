// Loaded by the classic Notebook when a notebook starts on this kernel.
// Alt+- types R's assignment arrow, as R editors do.
define(["base/js/namespace"], function (Jupyter) {
  "use strict";

  var insert_assign = {
    help: "insert the assignment arrow <-",
    help_index: "zz",
    handler: function (env) {
      var cell = env.notebook.get_selected_cell();
      if (cell && cell.code_mirror) {
        cell.code_mirror.replaceSelection(" <- ", "end");
      }
      return false;
    }
  };

  var onload = function () {
    var name = Jupyter.actions.register(insert_assign, "insert-assign", "corvane");
    Jupyter.keyboard_manager.edit_shortcuts.add_shortcut("alt--", name);
  };

  return { onload: onload };
});
