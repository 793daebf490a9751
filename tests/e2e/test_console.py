"""`jupyter console --kernel corvane` driven like a user at a terminal."""


def test_console_runs_r_code_interactively(console):
    console.sendline('x <- c(3, 4); sqrt(sum(x^2))')
    console.expect(r"Out\[1\]: \[1\] 5")
    console.expect(r"In \[2\]: ")

    console.sendline('cat("live from R\\n"); message("on stderr")')
    console.expect("live from R")
    console.expect("on stderr")
    console.expect(r"In \[3\]: ")

    console.sendline("stop('console error')")
    console.expect("console error")
    console.expect(r"In \[4\]: ")

    # the session kept its state through the error
    console.sendline("x * 2")
    console.expect(r"Out\[4\]: \[1\] 6 8")
    console.expect(r"In \[5\]: ")
