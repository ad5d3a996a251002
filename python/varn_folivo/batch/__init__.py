"""Many documents from one template: one per row of a rows file.

    varn-folivo batch report.docx --recipes recipes.py --rows clients.csv --output "out/{client}-{month}.pdf"

- ``rows``: the rows file (CSV, JSON Lines, Parquet), one document's parameters per row;
- ``selection``: the rows taken (``--only``, ``--rows-range``);
- ``outputs``: the output pattern, each row's output named and checked before anything runs;
- ``plan``: each row's parameters and output, or why it is refused; ``dry_run`` prints it;
- ``manifest``: what each row came to, written as each document finishes, and ``--resume``;
- ``work``: what a worker does: the template opened once, each row rendered, the result sent back;
- ``local``: the worker processes on this machine; ``cluster``: the same through a Dask cluster;
- ``run``: the batch itself: rows to outputs, progress, failures, Ctrl-C.
"""
