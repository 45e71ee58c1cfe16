# ruff: noqa: B018, F821
# Names that only code outside the package uses, for tools that look for unused
# code; never imported.
ReadableBuffer
WriteableBuffer
ReadableBuffer
WriteableBuffer
ReadableBuffer
WriteableBuffer
ReadableBuffer
WriteableBuffer
_.wait_chunk
_.add_header
_.get_header
ReadableBuffer
_.post
_.put
_.delete
_.is_connected
_.route
_.add_handler
_.drain
_.readlines
_.get_handler
_.waiting
_parse_path_params
match_pattern
extract_params
__dir__
