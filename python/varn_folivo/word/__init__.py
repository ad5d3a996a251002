"""Word documents: templates read once, parts rendered once, tables and charts laid out to fit.

- ``template``: the template file, its text parts read for Jinja2 (``parts``, ``reader``, ``tags``);
- ``render``: one document being rendered, put in order (``structure``) and laid out (``layout``);
- ``placing``, ``tables``, ``images``, ``styles``: what recipes place, and how it looks;
- ``package``: the .docx written, the same bytes for the same inputs.
"""
