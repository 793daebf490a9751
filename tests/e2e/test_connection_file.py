from conftest import rscript


def test_a_connection_file_written_by_jupyter_client_is_accepted(connection_file):
    result = rscript(
        "h <- tryCatch(.Call(CorvaneKernel:::`_CorvaneKernel_init_kernel`, '%s'),"
        " error = function(e) conditionMessage(e)); cat(class(h), '\\n'); print(h)"
        % connection_file
    )
    assert "json.exception" not in result.stdout + result.stderr
