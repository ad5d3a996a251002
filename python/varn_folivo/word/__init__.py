"""Word documents: templates read once, parts rendered once, tables and charts laid out to fit.

- ``template``: the template file (a ``.dotx``, ``.docm`` or ``.dotm`` made a document's:
  ``file_kinds``), its text parts read for Jinja2 (``parts``, ``reader``, ``tags``), tags
  where a render fills in none refused (``unrendered``), and for ``check`` the tags that
  look typed as text (``lookalikes``);
- ``render``: one document being rendered, put in order (``structure``) and laid out (``layout``),
  its captions numbered with the template's own (``captions``, ``sequences``);
- ``placing``, ``tables``, ``images``, ``styles``: what recipes place, and how it looks;
- ``package``: the .docx written, the same bytes for the same inputs.
"""
