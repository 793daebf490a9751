// Font metrics, PNG and base64 through gdtools.
