# The kernel has no stdin channel. Outside an interactive session R's own
# readline() would return "" without waiting, which silently feeds wrong
# answers to code that asks the user; the functions that ask fail instead.

input_unsupported <- function(what) {
  force(what)
  function(...) {
    stop(what, ": this kernel cannot read input from the user; ",
         "pass the value in code instead", call. = FALSE)
  }
}

replace_function <- function(name, value, env) {
  if (!exists(name, envir = env, inherits = FALSE)) return(invisible(FALSE))
  locked <- bindingIsLocked(name, env)
  if (locked) (get("unlockBinding", baseenv()))(name, env)
  assign(name, value, envir = env)
  if (locked) lockBinding(name, env)
  invisible(TRUE)
}

install_input_stubs <- function() {
  stubs <- list(
    base = c("readline"),
    utils = c("menu", "askYesNo", "select.list")
  )
  for (pkg in names(stubs)) {
    envs <- list(asNamespace(pkg))
    attached <- paste0("package:", pkg)
    if (attached %in% search()) envs <- c(envs, list(as.environment(attached)))
    for (name in stubs[[pkg]]) {
      stub <- input_unsupported(paste0(name, "()"))
      for (env in envs) replace_function(name, stub, env)
    }
  }
}
